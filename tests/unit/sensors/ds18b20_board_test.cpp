// The probe on the running board: the firmware's own start-up and cycles.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "devices/ds18b20/ds18b20.h"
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
