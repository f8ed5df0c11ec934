// The supply model seen through the firmware: the battery measurement and
// the mains-sense edges of a scenario's outage.
#include <gtest/gtest.h>

#include "Board_Functions.h"
#include "board/board.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

TEST(Supply, BatteryReadsThroughTheDivider) {
  for (double volts : {0.0, 6.1, 7.8, 8.4}) {
    sim::Board board(sim::Scenario::defaults().with(R"({"supply":{"battery_volts":)" + std::to_string(volts) + "}}"));
    ASSERT_TRUE(test::runs(board, [] {
      main_function();
      Read_Adc_and_update_Battery_Status();
    }));
    // One ADC code is 8.4 V / 3200 = 2.6 mV.
    EXPECT_NEAR(rtc.Battery_voltage, volts, 0.003) << volts;
  }
}

TEST(Supply, OutageDrivesTheMainsFlag) {
  sim::Board board(sim::Scenario::defaults().with(R"({"supply":{"mains_outages":[{"at":"2s","for":"1s"}]}})"));
  uint8_t during = 0, after = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    while (board.now() < 2500 * sim::kMs) hal_wait_hint();
    during = mains_present_flag;
    while (board.now() < 3500 * sim::kMs) hal_wait_hint();
    after = mains_present_flag;
  }));
  EXPECT_EQ(during, 1);
  EXPECT_EQ(after, 2);
  EXPECT_EQ(board.log().texts("MAINS"), (std::vector<std::string>{"lost", "back"}));
}

}  // namespace
