#include <gtest/gtest.h>

#include "board/board.h"

TEST(Smoke, BoardStarts) {
  sim::Board board;
  board.power_on();
  auto r = board.run_for(sim::kSec);
  EXPECT_EQ(r.reason, sim::StopReason::Limit) << r.message;
}
