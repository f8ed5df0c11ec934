// The supply model seen through the firmware: the battery measurement and
// the mains-sense edges of a scenario's outage.
#include <gtest/gtest.h>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/supply/supply.h"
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

namespace {

// Random outages and presses: as many as the mean interval gives over the
// run, logged when the mains goes and comes back; an outage that overlaps a
// listed one keeps the mains away until the later end.
TEST(Supply, RandomOutagesAndPresses) {
  sim::Board board(sim::Scenario::defaults().with(R"({"supply":{
      "mains_outages":[{"at":"0s","for":"100h"}],
      "random_mains_outages":{"mean_interval":"1h","shortest":"1m","longest":"10m"},
      "random_key_presses":{"mean_interval":"30m","for":"1s"}}})"));
  auto* supply = board.device<sim::Supply>();
  ASSERT_NE(supply, nullptr);
  // The listed outage covers the whole run: random ones end inside it.
  std::vector<sim::Nanos> presses;
  board.log().on_entry([&](const sim::EventLog::Entry& e) {
    if (e.source == "KEY" && e.text.find("pressed") != std::string::npos) presses.push_back(e.time);
  });
  for (int hour = 1; hour <= 48; ++hour) {
    board.mcu().sched.advance_to(static_cast<sim::Nanos>(hour) * 3600 * sim::kSec);
    ASSERT_FALSE(supply->mains_present()) << "hour " << hour;
  }
  EXPECT_EQ(board.log().texts("MAINS"), (std::vector<std::string>{"lost"}));
  EXPECT_NEAR(static_cast<double>(presses.size()), 96.0, 30.0);
}

// Listed outages every 2 h with random ones between and across them: each
// log line says what the mains did, so the end of an outage that another
// still covers is not logged as a return, nor the start of one as a loss.
TEST(Supply, OverlappingOutagesLogOnlyWhatTheMainsDid) {
  std::string listed;
  for (int k = 0; k < 24; ++k) listed += (k ? "," : "") + ("{\"at\":\"" + std::to_string(2 * k) + "h\",\"for\":\"45m\"}");
  sim::Board board(sim::Scenario::defaults().with(R"({"supply":{"mains_outages":[)" + listed + R"(],
      "random_mains_outages":{"mean_interval":"1h","shortest":"20m","longest":"40m"}}})"));
  auto* supply = board.device<sim::Supply>();
  ASSERT_NE(supply, nullptr);
  bool logged_present = true;
  int lines = 0;
  std::vector<std::string> wrong;
  board.log().on_entry([&](const sim::EventLog::Entry& e) {
    if (e.source != "MAINS") return;
    ++lines;
    bool back = e.text == "back";
    if (back == logged_present || back != supply->mains_present())
      wrong.push_back(e.text + " at " + std::to_string(e.time / sim::kSec) + " s");
    logged_present = back;
  });
  board.mcu().sched.advance_to(48 * 3600 * sim::kSec);
  EXPECT_GE(lines, 2 * 20);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, the first: " << wrong.front();
}

TEST(Supply, RandomOutagesComeAndGo) {
  sim::Board board(sim::Scenario::defaults().with(R"({"supply":{
      "random_mains_outages":{"mean_interval":"1h","shortest":"1m","longest":"10m"}}})"));
  board.mcu().sched.advance_to(48 * 3600 * sim::kSec);
  auto mains = board.log().texts("MAINS");
  ASSERT_GE(mains.size(), 2u * 30);
  for (size_t i = 0; i < mains.size(); ++i) EXPECT_EQ(mains[i], i % 2 ? "back" : "lost") << i;
  sim::Nanos lost = 0;
  for (const auto& e : board.log().entries())
    if (e.source == "MAINS" && e.text == "lost") lost = e.time;
    else if (e.source == "MAINS") {
      EXPECT_GE(e.time - lost, 60 * sim::kSec);
      EXPECT_LE(e.time - lost, 600 * sim::kSec);
    }
}

}  // namespace
