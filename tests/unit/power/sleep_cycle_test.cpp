// The whole firmware through mains outages: sleep in STOP mode, wake-ups by
// the key, the mains and the RTC alarm, the resume with the clock and tick
// running, one cycle per wake-up while the mains stays away, telemetry and
// the log going on after a wake-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "devices/lcd/hd44780.h"
#include "devices/modem/eg21_modem.h"
#include "devices/supply/supply.h"
#include "eg21_functions.h"
#include "unit/board_fixture.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

namespace {

using sim::kSec;
using sim::Nanos;

// One log entry with what the board showed at that moment.
struct Mark {
  Nanos t;
  std::string source, text;
  uint64_t cycles;            // measurement cycles begun
  size_t modem_lines;         // command lines the modem had received
  sim::CalendarTime clock;    // the real-time clock
  uint32_t sysclk_hz;
};

// Each run ends with the board asleep, never inside a publish.
class SleepRun {
 public:
  explicit SleepRun(std::string_view patch) : board_(sim::Scenario::defaults().with(patch)) {
    test::keep_histories(board_);
    board_.log().on_entry([this](const sim::EventLog::Entry& e) {
      auto* modem = board_.device<sim::Eg21Modem>();
      marks_.push_back({e.time, e.source, e.text, board_.cycles_started(), modem ? modem->command_lines().size() : 0,
                        board_.mcu().rtc.now(), board_.mcu().rcc.sysclk_hz()});
    });
    board_.power_on();
  }

  void run_until(Nanos t) {
    auto r = board_.run_until(t);
    ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message << " in " << r.where;
  }

  sim::Board& board() { return board_; }
  sim::Eg21Modem& modem() { return *board_.device<sim::Eg21Modem>(); }
  sim::Hd44780& lcd() { return *board_.device<sim::Hd44780>(); }

  std::vector<Mark> of(std::string_view source, Nanos from = 0, Nanos to = sim::kNever) const {
    std::vector<Mark> out;
    for (const auto& m : marks_)
      if (m.source == source && m.t >= from && m.t <= to) out.push_back(m);
    return out;
  }
  std::vector<Mark> sleeps() const { return only("SLEEP", "STOP mode"); }
  std::vector<Mark> wakes() const { return only("SLEEP", "woken by"); }
  size_t publishes(Nanos from, Nanos to) const {
    size_t n = 0;
    for (const auto& m : of("MODEM", from, to)) n += m.text.rfind("publish ", 0) == 0;
    return n;
  }

 private:
  std::vector<Mark> only(std::string_view source, std::string_view prefix) const {
    std::vector<Mark> out;
    for (const auto& m : of(source))
      if (m.text.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
  }

  sim::Board board_;
  std::vector<Mark> marks_;
};

std::string violations_of(const sim::Device& d) {
  std::string s;
  for (const auto& v : d.violations()) s += "  " + std::to_string(v.time) + " ns: " + v.what + "\n";
  return s;
}

bool line1_is(const Mark& lcd_mark, std::string_view text) {
  return lcd_mark.text.rfind("1:\"" + std::string(text), 0) == 0;
}

TEST(Sleep, KeyPressDuringSleepRunsExactlyOneCycle) {
  storage_test::ScratchDir dir;
  std::string card = storage_test::make_image(dir.file("card.img"), 32, 64 * 1024);
  // The LCD on the always-on supply keeps its text through the sleep, so the
  // texts of the cycle stay visible in the log.
  SleepRun run(R"({"lcd":{"supply":"always"},
                   "supply":{"mains_outages":[{"at":"90s","for":"30m"}],
                             "key_presses":[{"at":"300s","for":"300ms"}]},
                   "sdcard":{"image":")" + card + R"("}})");
  run.run_until(600 * kSec);

  auto sleeps = run.sleeps(), wakes = run.wakes();
  ASSERT_EQ(sleeps.size(), 2u);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_NE(wakes[0].text.find("woken by PC13"), std::string::npos) << wakes[0].text;
  EXPECT_EQ(sleeps[1].cycles - wakes[0].cycles, 1u) << "cycles between the wake-up and the next sleep";

  auto lcd = run.of("LCD", wakes[0].t, sleeps[1].t + 1 * kSec);
  ASSERT_FALSE(lcd.empty());
  bool resumed = false;
  for (const auto& m : lcd) resumed |= line1_is(m, "Power Resumed.");
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(line1_is(lcd.back(), "<Going to Sleep>")) << lcd.back().text;
  EXPECT_EQ(run.lcd().line(1), "<Going to Sleep>") << "the text stays on the unlit display";

  // The cycle after the wake-up starts the modem again and publishes.
  EXPECT_EQ(run.publishes(wakes[0].t, sleeps[1].t), 1u);
  EXPECT_TRUE(run.modem().violations().empty()) << violations_of(run.modem());
  EXPECT_TRUE(run.lcd().violations().empty()) << violations_of(run.lcd());

  // The log kept every record written before the sleep and went on: one
  // record per published document, times rising.
  auto csv = storage_test::mtools_read(card, "TData.csv");
  ASSERT_EQ(csv.status, 0) << csv.output;
  std::vector<std::string> times;
  size_t at = csv.output.find("\r\n");  // past the header
  while (at != std::string::npos && at + 2 < csv.output.size()) {
    size_t end = csv.output.find("\r\n", at + 2);
    std::string record = csv.output.substr(at + 2, end - at - 2);
    times.push_back(record.substr(27, 8));  // TIME, after the IMEI and the date
    at = end;
  }
  EXPECT_EQ(times.size(), run.publishes(0, sim::kNever));
  for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << "record " << i;
}

TEST(Sleep, MainsBackEndsTheSleepAndCyclesContinue) {
  // The second outage only puts the board to sleep for the end of the run.
  SleepRun run(R"({"supply":{"mains_outages":[{"at":"90s","for":"5m"},{"at":"560s","for":"30m"}]}})");
  run.run_until(600 * kSec);

  auto sleeps = run.sleeps(), wakes = run.wakes();
  ASSERT_EQ(sleeps.size(), 2u);
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_GT(sleeps[1].t, 560 * kSec);
  EXPECT_NE(wakes[0].text.find("woken by PC1 "), std::string::npos) << wakes[0].text;
  EXPECT_EQ(wakes[0].t, 390 * kSec) << "the mains edge wakes the board at once";
  EXPECT_GT(sleeps[1].cycles - wakes[0].cycles, 10u);
  EXPECT_GT(run.publishes(wakes[0].t, sleeps[1].t), 10u);

  // The LCD on the rail lost its power and state during the sleep and was
  // started again: "Power Resumed." with no protocol breach.
  auto asleep = run.of("LCD", sleeps[0].t, wakes[0].t);
  ASSERT_FALSE(asleep.empty());
  EXPECT_EQ(asleep.back().text, R"(1:"                " 2:"                ")");
  bool resumed = false;
  for (const auto& m : run.of("LCD", wakes[0].t)) resumed |= line1_is(m, "Power Resumed.");
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(run.lcd().violations().empty()) << violations_of(run.lcd());
  EXPECT_TRUE(run.modem().violations().empty()) << violations_of(run.modem());
}

TEST(Sleep, StartedOnBatteryTheBoardSleepsOnlyAfterTheMainsLineChanged) {
  SleepRun run(R"({"supply":{"mains_outages":[{"at":"0s","for":"150s"},{"at":"250s","for":"30m"}]}})");
  run.run_until(400 * kSec);

  auto sleeps = run.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GT(sleeps[0].t, 250 * kSec);
  EXPECT_LT(sleeps[0].t, 300 * kSec);
  EXPECT_GT(sleeps[0].cycles, 10u) << "cycles ran back to back on battery and on mains";
}

TEST(Sleep, RtcAlarmWakesTheBoardWithItsClockAndTickRunning) {
  // The network time brings the calendar a minute and a half before the
  // daily alarm at 11:05:50; the mains is gone by then.
  SleepRun run(R"({"modem":{"network_time":"2024-11-05 11:04:00"},
                   "supply":{"mains_outages":[{"at":"60s","for":"30m"}]}})");
  run.run_until(300 * kSec);

  auto sleeps = run.sleeps(), wakes = run.wakes();
  ASSERT_GE(sleeps.size(), 2u);
  ASSERT_GE(wakes.size(), 1u);
  const Mark& wake = wakes[0];
  EXPECT_NE(wake.text.find("woken by the RTC alarm"), std::string::npos) << wake.text;
  EXPECT_EQ(wake.clock.hour, 11);
  EXPECT_EQ(wake.clock.minute, 5);
  EXPECT_EQ(wake.clock.second, 50);
  EXPECT_EQ(wake.sysclk_hz, 8'000'000u) << "the chip wakes on the HSI";

  // lcd_init's waits ended (the tick runs) and the display is up again on
  // the 48 MHz clock.
  auto lcd = run.of("LCD", wake.t, sleeps[1].t);
  const Mark* resumed = nullptr;
  for (const auto& m : lcd)
    if (!resumed && line1_is(m, "Power Resumed.")) resumed = &m;
  ASSERT_NE(resumed, nullptr);
  EXPECT_LT(resumed->t - wake.t, 10 * kSec);
  EXPECT_EQ(resumed->sysclk_hz, 48'000'000u);

  // The serial lines run at their baud rate again: the modem hears the
  // start dialogue and the MQTT session set-up clean, and a document goes out.
  EXPECT_TRUE(run.modem().violations().empty()) << violations_of(run.modem());
  const auto& lines = run.modem().command_lines();
  ASSERT_GT(lines.size(), wake.modem_lines + 4);
  EXPECT_EQ(lines[wake.modem_lines], "ATI");
  EXPECT_EQ(lines[wake.modem_lines + 1], "AT+CGSN");
  EXPECT_EQ(lines[wake.modem_lines + 2], "AT+CSQ");
  EXPECT_EQ(lines[wake.modem_lines + 3], "AT+CTZU=3");
  EXPECT_EQ(run.publishes(wake.t, sleeps[1].t), 1u);
}

TEST(Sleep, AModemThatStayedOnIsNotSwitchedOffByThePowerKey) {
  // A modem supplied past the rails is still on after the wake-up: it
  // answers, so it gets no power-key pulse (which would switch it off).
  SleepRun run(R"({"modem":{"supply":"always"},
                   "supply":{"mains_outages":[{"at":"90s","for":"30m"}],
                             "key_presses":[{"at":"300s","for":"300ms"}]}})");
  run.run_until(500 * kSec);

  auto wakes = run.wakes(), sleeps = run.sleeps();
  ASSERT_EQ(wakes.size(), 1u);
  ASSERT_EQ(sleeps.size(), 2u);
  for (const auto& m : run.of("MODEM", wakes[0].t)) {
    EXPECT_NE(m.text.rfind("off (", 0), 0u) << m.text;
    EXPECT_NE(m.text.rfind("powered", 0), 0u) << m.text;
  }
  EXPECT_EQ(run.modem().power(), sim::Eg21Modem::Power::Ready);
  // The start dialogue finds the same identity in a modem left with the
  // echo off and its GNSS engine on: the document goes out on its topic.
  ASSERT_EQ(run.publishes(wakes[0].t, sleeps[1].t), 1u);
  EXPECT_EQ(eg21.GPS_Start_Status, 1);
  for (const auto& m : run.of("MODEM", wakes[0].t, sleeps[1].t))
    if (m.text.rfind("publish ", 0) == 0) EXPECT_EQ(m.text.rfind("publish veltor/866834041644845/data ", 0), 0u);
}

TEST(Sleep, OutageStartingDuringAPublishLetsTheCycleFinish) {
  SleepRun run("{}");
  auto announces = [&run] {
    int n = 0;
    for (const auto& l : run.modem().command_lines()) n += l.rfind("AT+QMTPUBEX", 0) == 0;
    return n;
  };
  // Into the third publish: its announce is out, its document not yet.
  auto& sched = run.board().mcu().sched;
  Nanos cut = 0;
  std::function<void()> watch = [&] {
    if (announces() < 3) return sched.after(1 * sim::kMs, watch);
    cut = sched.now();
    run.board().device<sim::Supply>()->set_mains(false);
  };
  sched.after(1 * sim::kMs, watch);
  run.run_until(120 * kSec);
  ASSERT_GT(cut, 0);
  size_t before = run.publishes(0, cut);

  auto sleeps = run.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(run.publishes(cut, sleeps[0].t), 1u) << "the document under way is delivered";
  EXPECT_EQ(before, 2u);
  EXPECT_EQ(sleeps[0].cycles, 3u) << "the board sleeps at the end of that cycle";
}

}  // namespace
