// What the unit tests share about running firmware on a simulated board: run
// a function on the processor and check that it returned and that no device
// model and no peripheral model recorded a violation.
//
//   ASSERT_TRUE(test::runs(board, [&] { ... }));     // returned, no violations
//   ASSERT_TRUE(test::returns(board, [&] { ... }));  // returned; the test looks at violations itself
//
// BoardTest is the fixture for tests that build one board at a time: make()
// gives a fresh board, run() runs on it, and a test that ends with violations
// on its board fails unless it called expect_violations().
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "board/board.h"
#include "devices/modem/eg21_modem.h"
#include "devices/wifi/esp_at_module.h"

namespace test {

inline std::string violations_of(const sim::Device& d) {
  std::string s;
  for (const auto& v : d.violations()) s += std::string(d.name()) + " @" + std::to_string(v.time) + ": " + v.what + "\n";
  return s;
}

// Every violation recorded on the board, one a line; empty when none.
inline std::string violations_of(sim::Board& board) {
  std::string s;
  for (const auto& d : board.devices()) s += violations_of(*d);
  for (const auto& v : board.mcu().bus_violations()) s += "MCU @" + std::to_string(v.time) + ": " + v.what + "\n";
  return s;
}

inline ::testing::AssertionResult returned(const sim::RunResult& r) {
  if (r.reason == sim::StopReason::Returned) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the run did not return: " << r.message;
  if (!r.where.empty()) failure << " at " << r.where;
  return failure;
}

inline ::testing::AssertionResult no_violations(sim::Board& board) {
  std::string v = violations_of(board);
  if (v.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "violations recorded:\n" << v;
}

// Runs `fn` on the processor (interrupts, waits and time-outs as in the
// firmware): success when it returned within `limit` of virtual time.
inline ::testing::AssertionResult returns(sim::Board& board, std::function<void()> fn,
                                          sim::Nanos limit = 600 * sim::kSec) {
  return returned(board.call(std::move(fn), limit));
}

// As returns(), and no model recorded a violation by the end of the run.
inline ::testing::AssertionResult runs(sim::Board& board, std::function<void()> fn, sim::Nanos limit = 600 * sim::kSec) {
  auto r = returns(board, std::move(fn), limit);
  if (!r) return r;
  return no_violations(board);
}

// What the serial models take in and what their brokers accept, kept from
// now on for a test to read (a board keeps none unless asked).
inline void keep_histories(sim::Board& board) {
  if (auto* modem = board.device<sim::Eg21Modem>()) {
    modem->keep_history();
    modem->broker().messages()->keep_messages();
  }
  if (auto* wifi = board.device<sim::EspAtModule>()) {
    wifi->keep_history();
    wifi->broker().messages()->keep_messages();
  }
}

class BoardTest : public ::testing::Test {
 protected:
  // A fresh board from the default world; `patch` is a scenario merge patch
  // (JSON text).
  sim::Board& make(std::string_view patch = "{}") { return make(sim::Scenario::defaults().with(patch)); }
  sim::Board& make(const sim::Scenario& scenario) {
    check_violations();
    board_.reset();  // one simulated microcontroller at a time
    board_ = std::make_unique<sim::Board>(scenario);
    return *board_;
  }
  sim::Board& board() {
    if (!board_) make();
    return *board_;
  }
  // Runs `fn` on the board; fails the test unless it returned.
  void run(std::function<void()> fn, sim::Nanos limit = 600 * sim::kSec) {
    ASSERT_TRUE(returns(board(), std::move(fn), limit));
  }
  // The test provokes violations and checks them itself.
  void expect_violations() { violations_expected_ = true; }

  void TearDown() override { check_violations(); }

  std::unique_ptr<sim::Board> board_;

 private:
  void check_violations() {
    if (board_ && !violations_expected_) EXPECT_TRUE(no_violations(*board_));
  }
  bool violations_expected_ = false;
};

}  // namespace test
