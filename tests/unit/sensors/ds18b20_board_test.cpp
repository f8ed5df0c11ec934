// The probe on the running board: the firmware's own start-up and cycles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/ds18b20/ds18b20.h"
#include "ds18b20.h"
#include "stm32f0xx_it.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

TEST(Ds18b20Board, FirstCycleReadsTheProbeWithoutSlotViolations) {
  sim::Board board(sim::Scenario::defaults().with(R"({"ds18b20": {"temperature": 23.4}})"));
  board.power_on();
  float first = 0;
  // The first reading lands in the record during the first cycle.
  while (board.cycles_started() < 2) {
    auto r = board.run_for(100 * sim::kMs);
    ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message;
    ASSERT_LT(board.now(), 120 * sim::kSec);
    if (first == 0 && SensorDS18b20.Temperature != 0) first = SensorDS18b20.Temperature;
  }
  while (board.cycles_started() < 4) ASSERT_EQ(board.run_for(100 * sim::kMs).reason, sim::StopReason::Limit);
  EXPECT_NEAR(first, 23.4, 0.0625 / 2);
  EXPECT_NEAR(SensorDS18b20.Temperature, 23.4, 0.0625 / 2);
  const auto& probe = *board.device<sim::Ds18b20>();
  EXPECT_GE(probe.conversions(), 3u);
  std::string v;
  for (const auto& e : probe.violations()) v += std::to_string(e.time) + " ns: " + e.what + "\n";
  EXPECT_TRUE(probe.violations().empty()) << v;
}

}  // namespace

namespace {

// An interrupt every 97 us (against the slots' 62 us, so it lands at every
// point of a slot in turn) whose handler keeps the processor 20 us: one
// inside a slot's short low or before its sample would stretch them past
// the probe's 15 us.
constexpr int kNoisyIrq = 16;  // a line no device of the board drives
constexpr sim::Nanos kNoisyPeriod = 97 * sim::kUs, kNoisyHandler = 20 * sim::kUs;

void noisy_handler() { sim::Mcu::current().stall(kNoisyHandler); }

void pend_noisy(sim::Mcu& mcu, const bool& stop) {
  if (stop) return;
  mcu.nvic.set_pending(kNoisyIrq);
  mcu.sched.after(kNoisyPeriod, [&mcu, &stop] { pend_noisy(mcu, stop); });
}

TEST(Ds18b20Board, SlowInterruptsLeaveTheSlotsWhole) {
  sim::Board board(sim::Scenario::defaults().with(R"({"ds18b20": {"temperature": -10.125}})"));
  std::vector<float> readings;
  bool stop = false;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    auto& mcu = sim::Mcu::current();
    mcu.set_vector(kNoisyIrq, noisy_handler);
    mcu.nvic.enable(kNoisyIrq);
    pend_noisy(mcu, stop);
    for (int i = 0; i < 4; ++i) {
      SensorDS18b20.Temperature = 99;
      ReadDS18b20();
      readings.push_back(SensorDS18b20.Temperature);
    }
    stop = true;
  }));
  EXPECT_EQ(readings, std::vector<float>(4, -10.125f));
  const auto& probe = *board.device<sim::Ds18b20>();
  std::string v;
  for (const auto& e : probe.violations()) v += std::to_string(e.time) + " ns: " + e.what + "\n";
  EXPECT_TRUE(probe.violations().empty()) << v;
}

}  // namespace
