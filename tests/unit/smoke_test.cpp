#include <gtest/gtest.h>

#include "Board_Functions.h"
#include "board/board.h"
#include "unit/board_fixture.h"
#include "variables.h"

TEST(Smoke, BoardStarts) {
  sim::Board board;
  board.power_on();
  auto r = board.run_for(sim::kSec);
  EXPECT_EQ(r.reason, sim::StopReason::Limit) << r.message;
  EXPECT_EQ(board.mcu().rcc.sysclk_hz(), 48000000u);
}

TEST(Smoke, CallRunsOnProcessor) {
  sim::Board board;
  RTC_TimeTypeDef t{};
  RTC_DateTypeDef d{};
  EXPECT_TRUE(test::runs(board, [&] {
    main_function();
    HAL_Delay(1500);
    HAL_RTC_GetTime(&hrtc, &t, RTC_FORMAT_BIN);
    HAL_RTC_GetDate(&hrtc, &d, RTC_FORMAT_BIN);
  }));
  EXPECT_EQ(t.Hours, 12);
  EXPECT_EQ(t.Minutes, 43);
  EXPECT_EQ(t.Seconds, 1);
  EXPECT_EQ(d.Date, 22);
  EXPECT_EQ(user10msec, 150);
}
