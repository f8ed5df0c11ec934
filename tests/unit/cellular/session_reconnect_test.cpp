// The measurement cycle's cellular publish after the broker session was lost:
// reconnection on later cycles with a bounded back-off, and no publish
// without the modem's identity.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/lcd/hd44780.h"
#include "lcd4bit.h"
#include "modem_bench.h"
#include "session_retry.h"
#include "variables.h"

using cellular_test::ModemBench;

namespace {

// The modem's start and the session, as the firmware does after reset.
void start_connected() {
  lcd_init();
  Start_Modem();
  ASSERT_EQ(Connect_Server_LTE(), 1);
}

struct Cycle {
  uint8_t result;
  bool reconnected;  // an open went to the modem during the cycle
};

// One measurement cycle's publish and the rest of a cycle's time.
Cycle cycle(ModemBench& bench) {
  int opens = bench.lines_starting("AT+QMTOPEN");
  uint8_t result = Publish_Data_LTE();
  Delayms(3000);
  return {result, bench.lines_starting("AT+QMTOPEN") > opens};
}

// Cycles until 75 s, then idle until just after the broker's drop at 80 s,
// so its report comes between two cycles.
void cycles_until_the_drop(ModemBench& bench, std::vector<Cycle>& out) {
  while (HAL_GetTick() < 75000) out.push_back(cycle(bench));
  HAL_Delay(80500 - HAL_GetTick());
}

// The broker goes away for good: a reconnection on the next cycle, then
// after 1, 2, 4 ... cycles without one.
TEST(SessionReconnect, BackOffWhileTheBrokerStaysAway) {
  ModemBench bench(R"({"modem":{"faults":{"disconnect_at":"80s"}}})");
  std::vector<Cycle> cycles;
  bench.run([&] {
    start_connected();
    cycles_until_the_drop(bench, cycles);
    for (int i = 0; i < 13; ++i) cycles.push_back(cycle(bench));
  });
  size_t first_after = 0;
  while (first_after < cycles.size() && cycles[first_after].result == 1) ++first_after;
  ASSERT_GT(first_after, 2u) << "publishes went out while the broker was there";
  ASSERT_EQ(cycles.size() - first_after, 13u);
  std::vector<size_t> attempts;
  for (size_t i = first_after; i < cycles.size(); ++i) {
    EXPECT_EQ(cycles[i].result, 0) << "cycle " << i;
    if (cycles[i].reconnected) attempts.push_back(i - first_after);
  }
  // The drop is reported between cycles: that cycle already reconnects.
  EXPECT_EQ(attempts, (std::vector<size_t>{0, 2, 5, 10}));
  for (size_t i = 0; i < first_after; ++i) EXPECT_FALSE(cycles[i].reconnected) << i;
}

// A broker away for a while: the cycles in between fail, and later ones
// deliver again without a reset; identifiers go on from where they were.
TEST(SessionReconnect, DocumentsArriveAgainAfterAnOutage) {
  ModemBench bench(R"({"modem":{"faults":{"disconnect_at":"80s","disconnect_for":"60s"}}})");
  std::vector<Cycle> cycles;
  bench.run([&] {
    start_connected();
    while (HAL_GetTick() < 260000) cycles.push_back(cycle(bench));
  });
  std::string pattern;
  for (auto& c : cycles) pattern += c.result ? '1' : '0';
  size_t gap = pattern.find('0');
  ASSERT_NE(gap, std::string::npos);
  size_t back = pattern.find('1', gap);
  ASSERT_NE(back, std::string::npos) << pattern;
  EXPECT_EQ(pattern.find('0', back), std::string::npos) << "delivers on every cycle once it is back: " << pattern;
  const auto& sent = bench.modem().in_process_broker()->published();
  size_t delivered = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '1'));
  ASSERT_EQ(sent.size(), delivered);
  EXPECT_EQ(sent[gap].msgid, sent[gap - 1].msgid + (back - gap) + 1) << "failed cycles took their identifiers";
  EXPECT_GE(sent[gap].time, 140 * sim::kSec);
}

// A drop the modem reports between two cycles: the next cycle reconnects
// before it publishes, so no cycle fails.
TEST(SessionReconnect, ReportedDropReconnectsBeforeThePublish) {
  ModemBench bench(R"({"modem":{"faults":{"disconnect_at":"80s","disconnect_for":"1s"}}})");
  std::vector<Cycle> cycles;
  bench.run([&] {
    start_connected();
    cycles_until_the_drop(bench, cycles);
    while (HAL_GetTick() < 140000) cycles.push_back(cycle(bench));
  });
  int reconnects = 0;
  for (auto& c : cycles) {
    EXPECT_EQ(c.result, 1);
    reconnects += c.reconnected;
  }
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(bench.modem().session(1), sim::Eg21Modem::Session::Connected);
}

// The modem took the payload with "OK" but the broker hung up before it
// acknowledged: the report that follows makes it a failure.
TEST(SessionReconnect, FailureReportAfterOkIsAFailure) {
  ModemBench bench(R"({"modem":{"broker":{"puback_time":"100ms"}}})");
  uint8_t result = 9;
  std::string replies;
  bench.run([&] {
    start_connected();
    // Between the prompt and the payload.
    bench.board.mcu().sched.after(300 * sim::kMs, [&bench] { bench.modem().in_process_broker()->disconnect(); });
    result = Publish_Data_LTE();
    replies = cellular_test::text_of(eg21.Receive_data_array, eg21.receive_array_position_counter);
  });
  EXPECT_NE(replies.find("OK"), std::string::npos) << replies;
  EXPECT_NE(replies.find(",2\r\n"), std::string::npos) << replies;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(lte_session.lost, 1);
}

// The modem refused the IMEI query all through the start dialogue: each
// cycle asks once more (with the echo off by then) until the answer is
// valid, publishes nothing before, and asks no more after.
TEST(SessionReconnect, IdentityIsAskedAgainUntilValid) {
  ModemBench bench(R"({"modem":{"faults":{"error":[{"command":"AT+CGSN","times":6}]}}})");
  std::vector<uint8_t> results;
  std::vector<int> queries;
  bench.run([&] {
    lcd_init();
    Start_Modem();
    ASSERT_EQ(Connect_Server_LTE(), 1);
    queries.push_back(bench.lines_starting("AT+CGSN"));
    for (int i = 0; i < 5; ++i) {
      results.push_back(Publish_Data_LTE());
      queries.push_back(bench.lines_starting("AT+CGSN"));
      Delayms(500);
    }
  });
  EXPECT_FALSE(bench.modem().echo());
  EXPECT_EQ(results, (std::vector<uint8_t>{0, 0, 1, 1, 1}));
  EXPECT_EQ(queries, (std::vector<int>{4, 5, 6, 7, 7, 7}));
  const auto& sent = bench.modem().in_process_broker()->published();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& m : sent) EXPECT_EQ(m.topic, "veltor/866834041644845/data");
}

std::string clock_text(const sim::CalendarTime& c) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d-%02d-%04d,%02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute,
                c.second);
  return text;
}

// The IMEI was never read (the modem refuses AT+CGSN): no announce line goes
// out and the LCD says why; the log's record still carries the clock, the
// battery and the position of its cycle, on either link.
TEST(SessionReconnect, NoIdentityNoPublishButAWholeRecord) {
  struct Case {
    const char* link;
    uint8_t (*publish)();
  };
  for (const Case& c : {Case{"lte", Publish_Data_LTE}, Case{"wifi", Publish_Data_Wifi}}) {
    SCOPED_TRACE(c.link);
    ModemBench bench(R"({"modem":{"faults":{"error":[{"command":"AT+CGSN"}]},"gnss":{"fix_after":"0s"}}})");
    uint8_t result = 9;
    std::string record, before, after;
    bench.run([&] {
      lcd_init();
      Start_Modem();
      Start_GPS();
      Connect_Server_LTE();
      before = clock_text(bench.board.mcu().rtc.now());
      result = c.publish();
      after = clock_text(bench.board.mcu().rtc.now());
      ASSERT_EQ(mount_SD_card(), FR_OK);
      ClearSDcard();
      UpdateSDcard();
      ReadSDCard(0);
      record.assign(reinterpret_cast<char*>(sd_Card_Array), SDCard_rec_length);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bench.lines_starting("AT+QMTPUBEX"), 0);
    EXPECT_EQ(bench.board.device<sim::Hd44780>()->line(2), "No IMEI:not sent");
    ASSERT_EQ(record.size(), 114u) << record;
    EXPECT_EQ(record.substr(0, 16), "---------------,") << record;
    std::string stamp = record.substr(16, 19);
    EXPECT_LE(stamp, after) << record;
    EXPECT_GE(stamp, before) << record;
    EXPECT_EQ(record.substr(36, 4), "7.8,") << record;
    EXPECT_EQ(record.substr(40, 21), "52.1234500,13.5432100") << record;
  }
}

}  // namespace
