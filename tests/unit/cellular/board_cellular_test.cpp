// The whole firmware on the simulated board: the cellular start as a person
// at the bench sees it, healthy and with the modem silent.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "devices/modem/eg21_modem.h"
#include "eg21_functions.h"

namespace {

// The first log entry of `source` whose text holds `what`, or nullptr.
const sim::EventLog::Entry* first(const sim::Board& b, const char* source, const char* what) {
  for (const auto& e : const_cast<sim::Board&>(b).log().entries())
    if (e.source == source && e.text.find(what) != std::string::npos) return &e;
  return nullptr;
}

TEST(BoardCellular, DefaultStartOpensTheSessionAndSetsTheClock) {
  sim::Board board;
  board.power_on();
  auto r = board.run_for(40 * sim::kSec);
  ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message;
  EXPECT_NE(first(board, "LCD", "Starting Modem."), nullptr);
  const auto* started = first(board, "LCD", "Modem Started");
  ASSERT_NE(started, nullptr);
  const auto* clock = first(board, "RTC", "set 2024-11-05");
  ASSERT_NE(clock, nullptr) << "calendar set from network time";
  EXPECT_GE(clock->time, started->time - sim::kSec);
  EXPECT_NE(first(board, "MODEM", "session open"), nullptr);
  EXPECT_EQ(eg21.MQTT_Server_Connection_Status, 9);
  EXPECT_EQ(eg21.GPS_Start_Status, 1);
  EXPECT_TRUE(board.device<sim::Eg21Modem>()->violations().empty());
}

TEST(BoardCellular, SilentModemShowsModemErrorAndTheLoopGoesOn) {
  sim::Board board(sim::Scenario::defaults().with(R"({"modem":{"silent":true}})"));
  board.power_on();
  // Stopped in the LED sequence of the second cycle, not inside a publish
  // that holds the telemetry document on the heap.
  sim::RunResult r;
  do r = board.run_for(100 * sim::kMs);
  while (r.reason == sim::StopReason::Limit && board.cycles_started() < 2 && board.now() < 120 * sim::kSec);
  ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message;
  const auto* error = first(board, "LCD", "Modem Error");
  ASSERT_NE(error, nullptr);
  EXPECT_LT(error->time, 20 * sim::kSec);
  EXPECT_EQ(first(board, "RTC", "set 2024-11"), nullptr);
  EXPECT_EQ(eg21.MQTT_Server_Connection_Status, 0);
  EXPECT_GE(board.cycles_started(), 2u) << "measurement cycles run after the failed start";
}

}  // namespace
