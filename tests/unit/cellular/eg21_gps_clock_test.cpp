// GNSS position texts, the network clock and the calendar set from it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modem_bench.h"
#include "variables.h"

using cellular_test::ModemBench;
using cellular_test::text_of;

namespace {

std::string lat() { return text_of(eg21.Latitude_array, 15); }
std::string lon() { return text_of(eg21.Longitude_array, 15); }
std::string nul(size_t n) { return std::string(n, '\0'); }

struct PositionCase {
  const char* name;
  const char* patch;
  uint8_t started;
  uint8_t query_status;
  std::string latitude, longitude, gps_latitude;
};

TEST(GnssPosition, TextsAfterOneQuery) {
  const PositionCase cases[] = {
      {"eight-character latitude padded with '0'",
       R"({"modem":{"gnss":{"fix_after":"0s","latitude":52.12345,"longitude":13.54321}}})", 1, 1,
       "52.123450000000", "13.543210000000", "52.1234500"},
      {"southern and western position",
       R"({"modem":{"gnss":{"fix_after":"0s","latitude":-33.86785,"longitude":-151.2093}}})", 1, 1,
       "-33.86785000000", "-151.2093000000", "-33.867850"},
      {"no fix: ten dashes and what the texts held (nothing yet)",
       R"({"modem":{"gnss":{"fix_after":null}}})", 1, 2, "----------" + nul(5), "----------" + nul(5),
       "----------"},
      {"engine refused: no query at all", R"({"modem":{"faults":{"error":[{"command":"AT+QGPS"}]}}})", 0, 0,
       nul(15), nul(15), nul(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModemBench bench(c.patch);
    uint8_t started = 0xFF;
    int queries_before = 0;
    bench.run([&] {
      started = Start_GPS();
      queries_before = bench.lines_starting("AT+QGPSLOC");
      Read_GPS();
    });
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(eg21.GPS_Start_Status, c.started);
    EXPECT_EQ(eg21.GPS_Loaction_Receviced_Status, c.query_status);
    EXPECT_EQ(lat(), c.latitude);
    EXPECT_EQ(lon(), c.longitude);
    EXPECT_EQ(std::string(GPS.Latitude, 10), c.gps_latitude);
    EXPECT_EQ(bench.lines_starting("AT+QGPSLOC") - queries_before, c.started ? 1 : 0);
  }
}

TEST(GnssPosition, FailedQueryAfterAFixKeepsTheLastFiveCharacters) {
  ModemBench bench(R"({"modem":{"gnss":{"fix_after":"0s","latitude":48.1,"longitude":-122.33333}}})");
  bench.run([] {
    Start_GPS();
    Read_GPS();
    // The engine goes off behind the firmware's back: the next query fails.
    eg21_write_text("AT+QGPSEND\r\n", 10);
    HAL_Delay(300);
    Clear_all_eg21_data();
    Read_GPS();
  });
  EXPECT_EQ(eg21.GPS_Loaction_Receviced_Status, 2);
  EXPECT_EQ(lat(), "----------00000");
  EXPECT_EQ(lon(), "----------00000");
  EXPECT_EQ(std::string(GPS.Longitude, 10), "----------");
}

TEST(GnssPosition, ReplyWithoutLabelLeavesTheTexts) {
  ModemBench bench(R"({"modem":{"faults":{"error":[{"command":"AT+QGPSLOC","times":1,"reply":"OK"}]}}})");
  bench.run([] {
    eg21.GPS_Start_Status = 1;
    std::memcpy(eg21.Latitude_array, "11.111110000000", 15);
    Read_GPS();
  });
  EXPECT_EQ(eg21.GPS_Loaction_Receviced_Status, 1);
  EXPECT_EQ(lat(), "11.111110000000");
}

// The query must reach the modem within the whole second the expected time
// names: the network time is the scenario's value plus the virtual seconds.
void query_clock_at_5s(ModemBench& bench) {
  while (bench.board.now() < 5300 * sim::kMs) HAL_Delay(10);
  UPDATE_DATE_TIME();
}

TEST(NetworkClock, ZoneSuffixDoesNotChangeTheTimeTaken) {
  for (int zone : {32, -24, 0}) {
    SCOPED_TRACE(zone);
    ModemBench bench(R"({"modem":{"network_time":"2024-03-15 09:05:02","zone_quarters":)" + std::to_string(zone) +
                     "}}");
    bench.run([&] {
      query_clock_at_5s(bench);
      get_time();
    });
    EXPECT_EQ(text_of(eg21.Date_array, 10), std::string("24/03/15") + nul(2));
    EXPECT_EQ(text_of(eg21.Time_array, 10), std::string("09:05:07") + nul(2));
    auto c = bench.board.mcu().rtc.now();
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 3);
    EXPECT_EQ(c.day, 15);
    EXPECT_EQ(c.hour, 9);
    EXPECT_EQ(c.minute, 5);
    EXPECT_EQ(c.weekday, 3);
    EXPECT_STREQ(rtc_time, "09:05:07");
    EXPECT_STREQ(rtc_date, "15-03-2024");
    EXPECT_EQ(rtc.Current_hour, 0x09);
    EXPECT_EQ(rtc.Current_mins, 0x05);
    EXPECT_EQ(rtc.current_date, 0x15);
  }
}

// No clock reply parsed: the calendar keeps running from where it was.
TEST(NetworkClock, NoReplyLeavesTheCalendar) {
  for (const char* patch : {R"({"modem":{"silent":true}})", R"({"modem":{"faults":{"error":[{"command":"AT+CCLK"}]}}})"}) {
    SCOPED_TRACE(patch);
    ModemBench bench(patch);
    uint32_t elapsed = 0;
    bench.run([&] {
      uint32_t t0 = HAL_GetTick();
      UPDATE_DATE_TIME();
      elapsed = HAL_GetTick() - t0;
    });
    EXPECT_LE(elapsed, kEg21ReplyWaitMs + 10);
    EXPECT_EQ(text_of(eg21.Time_array, 10), nul(10));
    auto c = bench.board.mcu().rtc.now();
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 8);
    EXPECT_EQ(c.day, 22);
    EXPECT_EQ(c.hour, 12);
  }
}

TEST(Calendar, TextsWithDigitsOutOfRangeAreNotWritten) {
  ModemBench bench;
  bench.run([] {
    std::memcpy(eg21.Date_array, "24/13/15", 8);
    std::memcpy(eg21.Time_array, "09:05:07", 8);
    set_date_time();
  });
  EXPECT_EQ(bench.board.mcu().rtc.now().month, 8);
}

TEST(Calendar, TextsOfASmallYearAndTheirLength) {
  ModemBench bench;
  bench.run([] {
    RTC_DateTypeDef d{RTC_WEEKDAY_MONDAY, 7, 4, 5};
    HAL_RTC_SetDate(&hrtc, &d, RTC_FORMAT_BIN);
    std::memset(rtc_date, 'x', sizeof rtc_date);
    get_time();
  });
  EXPECT_STREQ(rtc_date, "04-07-2005");
  EXPECT_EQ(rtc_date[11], 'x') << "date text and its NUL take 11 bytes";
  EXPECT_EQ(rtc.current_date, 0x04);
}

}  // namespace

namespace {

int rtc_entries(sim::Board& board) { return static_cast<int>(board.log().texts("RTC").size()); }

// A module without network time answers with its own epoch (year 80): the
// calendar is not set, and the event log shows no RTC write.
TEST(NetworkClock, ModuleEpochLeavesTheCalendar) {
  ModemBench bench(R"({"modem":{"network_time":false}})");
  int before = 0, after = 0;
  bench.run([&] {
    before = rtc_entries(bench.board);
    UPDATE_DATE_TIME();
    after = rtc_entries(bench.board);
  });
  EXPECT_EQ(text_of(eg21.Date_array, 3), "80/") << "the reply was parsed";
  EXPECT_EQ(after, before) << bench.board.log().texts("RTC").back();
  EXPECT_EQ(bench.board.mcu().rtc.now().year, 2024);
}

// A network time on a day that does not exist is refused, not moved on to
// the next real one.
TEST(NetworkClock, ImpossibleDayInTheScenarioIsRefused) {
  EXPECT_THROW(sim::Board(sim::Scenario::defaults().with(R"({"modem":{"network_time":"2024-02-30 08:00:00"}})")),
               sim::ScenarioError);
  EXPECT_NO_THROW(sim::Board(sim::Scenario::defaults().with(R"({"modem":{"network_time":"2024-02-29 08:00:00"}})")));
}

TEST(Calendar, OnlyRealDaysOfPlausibleYearsAreWritten) {
  struct Case {
    const char* date;
    bool written;
  };
  const Case cases[] = {
      {"24/02/29", true},  {"23/02/29", false}, {"24/02/30", false}, {"25/02/31", false}, {"25/04/30", true},
      {"25/04/31", false}, {"25/12/31", true},  {"80/01/06", false}, {"19/06/01", false}, {"79/06/01", true},
      {"25/06/00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    ModemBench bench;
    int before = 0, after = 0;
    bench.run([&] {
      before = rtc_entries(bench.board);
      std::memcpy(eg21.Date_array, c.date, 8);
      std::memcpy(eg21.Time_array, "09:05:07", 8);
      set_date_time();
      after = rtc_entries(bench.board);
    });
    EXPECT_EQ(after > before, c.written);
    EXPECT_EQ(bench.board.mcu().rtc.now().month == 8, !c.written);
  }
}

}  // namespace

namespace {

// A network time written to the calendar and read back 1.5 s later.
struct ReadBack {
  std::string date, time;
  uint8_t hour_bcd;
};

ReadBack set_and_read_back(const char* date, const char* time) {
  std::memcpy(eg21.Date_array, date, 8);
  std::memcpy(eg21.Time_array, time, 8);
  set_date_time();
  HAL_Delay(1500);
  get_time();
  return {rtc_date, rtc_time, rtc.Current_hour};
}

// Every hour of the day reads back as set, the evening ones included (the
// tens of the hour take two bits in the register).
TEST(Calendar, EveryHourOfTheDayReadsBack) {
  ModemBench bench;
  std::vector<ReadBack> got;
  bench.run([&] {
    for (int h = 0; h < 24; ++h) {
      char time[9];
      std::snprintf(time, sizeof time, "%02d:30:10", h);
      got.push_back(set_and_read_back("24/03/15", time));
    }
  });
  ASSERT_EQ(got.size(), 24u);
  for (int h = 0; h < 24; ++h) {
    char want[9];
    std::snprintf(want, sizeof want, "%02d:30:11", h);
    EXPECT_EQ(got[h].time, want);
    EXPECT_EQ(got[h].date, "15-03-2024") << h;
    EXPECT_EQ(got[h].hour_bcd, (h / 10) * 16 + h % 10) << h;
  }
}

// Each field at its bounds: the last value carries into the next field as
// the calendar runs on; a value past a bound is not written at all.
TEST(Calendar, BoundsOfEachField) {
  struct Case {
    const char* date;
    const char* time;
    const char* read_date;  // nullptr: refused, the calendar keeps its start values
    const char* read_time;
  };
  const Case cases[] = {
      {"24/03/15", "00:00:00", "15-03-2024", "00:00:01"},
      {"24/03/15", "09:05:59", "15-03-2024", "09:06:00"},
      {"24/03/15", "09:59:59", "15-03-2024", "10:00:00"},
      {"24/03/15", "19:59:59", "15-03-2024", "20:00:00"},
      {"24/03/15", "23:59:59", "16-03-2024", "00:00:00"},
      {"24/04/30", "23:59:59", "01-05-2024", "00:00:00"},
      {"24/01/31", "23:59:59", "01-02-2024", "00:00:00"},
      {"24/02/28", "23:59:59", "29-02-2024", "00:00:00"},
      {"24/02/29", "23:59:59", "01-03-2024", "00:00:00"},
      {"25/02/28", "23:59:59", "01-03-2025", "00:00:00"},
      {"24/12/31", "23:59:59", "01-01-2025", "00:00:00"},
      {"79/12/31", "23:59:59", "01-01-2080", "00:00:00"},
      {"24/03/15", "24:00:00", nullptr, nullptr},
      {"24/03/15", "09:60:00", nullptr, nullptr},
      {"24/03/15", "09:05:60", nullptr, nullptr},
      {"24/00/15", "09:05:07", nullptr, nullptr},
      {"24/13/15", "09:05:07", nullptr, nullptr},
      {"24/03/00", "09:05:07", nullptr, nullptr},
      {"24/03/32", "09:05:07", nullptr, nullptr},
      {"19/12/31", "09:05:07", nullptr, nullptr},
      {"80/01/01", "09:05:07", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    ModemBench bench;
    ReadBack got;
    bench.run([&] { got = set_and_read_back(c.date, c.time); });
    if (c.read_date) {
      EXPECT_EQ(got.date, c.read_date);
      EXPECT_EQ(got.time, c.read_time);
    } else {
      EXPECT_EQ(got.date.substr(2), "-08-2024") << "the start values";
    }
  }
}

}  // namespace
