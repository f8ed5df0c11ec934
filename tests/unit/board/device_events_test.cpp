// What the models report reaches the board's log: the card's and the key's
// changes, each scenario fault when it takes effect (a standing fault once),
// and every violation as a WARN line, with its kind for the JSON events.
#include <gtest/gtest.h>

#include <ostream>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/device.h"
#include "hal.h"
#include "main.h"

namespace {

constexpr sim::Nanos kAnyTime = ~sim::Nanos{0};

struct Line {
  sim::Nanos at;  // or kAnyTime
  std::string source, text;
};

struct Case {
  const char* name;
  std::string scenario;
  sim::Nanos run;
  std::vector<Line> once;  // each exactly once, with this text at the start
};

int count(const sim::EventLog& log, const Line& want, sim::Nanos* when) {
  int n = 0;
  for (const auto& e : log.entries())
    if (e.source == want.source && e.text.rfind(want.text, 0) == 0) {
      ++n;
      *when = e.time;
    }
  return n;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DeviceEvents : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceEvents, ReachTheLog) {
  sim::Board board(sim::Scenario::defaults().with(GetParam().scenario));
  board.power_on();
  auto r = board.run_for(GetParam().run);
  ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message;
  for (const auto& want : GetParam().once) {
    sim::Nanos when = kAnyTime;
    EXPECT_EQ(count(board.log(), want, &when), 1) << want.source << " " << want.text;
    if (want.at != kAnyTime) EXPECT_EQ(when, want.at) << want.text;
  }
}

using sim::kMs;
using sim::kSec;
INSTANTIATE_TEST_SUITE_P(
    Scenarios, DeviceEvents,
    ::testing::Values(
        Case{"card_removed",
             R"({"sdcard":{"removed_at":"5s"}})",
             6 * kSec,
             {{0, "SDCARD", "inserted"},
              {5 * kSec, "SDCARD", "removed"},
              {5 * kSec, "FAULT", "sdcard: removed_at: card pulled out"}}},
        Case{"card_write_protected",
             R"({"sdcard":{"refuse_writes":true}})",
             15 * kSec,
             {{kAnyTime, "FAULT", "sdcard: refuse_writes: card write-protected"},
              {kAnyTime, "SDCARD", "write refused (write-protected)"}}},
        Case{"card_power_cut",
             R"({"sdcard":{"cut_after_writes":2}})",
             20 * kSec,
             {{kAnyTime, "FAULT", "sdcard: cut_after_writes: power lost after 2 blocks"},
              {kAnyTime, "SDCARD", "power cut while block"}}},
        Case{"key_press",
             R"({"supply":{"key_presses":[{"at":"2s","for":"400ms"}]}})",
             3 * kSec,
             {{2 * kSec, "KEY", "user key (PC13) pressed"}, {2400 * kMs, "KEY", "user key (PC13) released"}}},
        Case{"modem_error_reply",
             R"({"modem":{"faults":{"error":[{"command":"AT+CSQ","times":1}]}}})",
             26 * kSec,
             {{kAnyTime, "FAULT", "eg21: error: ERROR in reply to AT+CSQ"}}},
        Case{"modem_silent", R"({"modem":{"silent":true}})", 15 * kSec, {{kAnyTime, "FAULT", "eg21: silent:"}}},
        Case{"sensor_stuck_bus_reported_once",
             R"({"veml6030":{"stuck_bus":true},"mlx90632":{"nack":true},"ds18b20":{"shorted":true}})",
             20 * kSec,
             {{kAnyTime, "FAULT", "VEML6030: stuck_bus"}, {kAnyTime, "FAULT", "mlx90632: nack"}, {0, "FAULT", "ds18b20: shorted"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A model added after the wiring reports too; violations carry their kind.
class Noisy : public sim::Device {
 public:
  std::string_view name() const override { return "noisy"; }
  void misuse(sim::Nanos t) { violation(t, "bad timing"); }
};

TEST(DeviceEvents, ViolationsBecomeWarnLines) {
  sim::Board board;
  auto& noisy = board.add_device<Noisy>();
  noisy.misuse(7);
  ASSERT_EQ(board.log().entries().size(), 1u);
  const auto& e = board.log().entries().back();
  EXPECT_EQ(e.time, 7);
  EXPECT_EQ(e.source, "WARN");
  EXPECT_EQ(e.text, "noisy: bad timing");
  EXPECT_EQ(e.kind, "violation");
  EXPECT_EQ(noisy.violations().size(), 1u);  // still collected for the tests that query them
  EXPECT_EQ(sim::EventLog::json(e), R"({"t":7e-09,"source":"WARN","text":"noisy: bad timing","kind":"violation"})");
}

// The microcontroller's register blocks report misuse the same way.
TEST(DeviceEvents, RegisterMisuseBecomesAWarnLine) {
  sim::Board board;
  auto r = board.call([] {
    main_function();
    WRITE_REG(I2C2->TIMINGR, 0x10420F13);  // taken only while the controller is disabled
  });
  ASSERT_EQ(r.reason, sim::StopReason::Returned) << r.message;
  int warnings = 0;
  for (const auto& e : board.log().entries())
    if (e.source == "WARN") {
      ++warnings;
      EXPECT_EQ(e.text.rfind("mcu: ", 0), 0u) << e.text;
      EXPECT_NE(e.text.find("TIMINGR"), std::string::npos) << e.text;
      EXPECT_EQ(e.kind, "violation");
    }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
