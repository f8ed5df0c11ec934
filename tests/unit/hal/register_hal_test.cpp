// The register-level HAL against the chip models: what the reference
// manual makes the hardware refuse, wait for or time out on.
#include <gtest/gtest.h>

#include <string>

#include "Board_Functions.h"
#include "board/board.h"
#include "hal.h"
#include "main.h"
#include "variables.h"

namespace {

using sim::kMs;
using sim::kSec;

std::string violations(const sim::Mcu& m) {
  std::string all;
  for (const auto& v : m.bus_violations()) all += v.what + "\n";
  return all;
}

TEST(RegisterHal, BoardSetUpMakesNoAccessTheChipRefuses) {
  sim::Board board;
  board.power_on();
  auto r = board.run_for(20 * kSec);
  EXPECT_EQ(r.reason, sim::StopReason::Limit) << r.message;
  EXPECT_EQ(violations(board.mcu()), "");
}

}  // namespace
