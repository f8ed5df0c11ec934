// A simulated board with the modem model and helpers to run the cellular
// firmware against it. The modem boots quickly here so tests need not wait
// for the real module's boot time unless they test it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/modem/eg21_modem.h"
#include "eg21_functions.h"
#include "global_functions.h"
#include "unit/board_fixture.h"

namespace cellular_test {

inline constexpr std::string_view kQuickModem =
    R"({"modem":{"boot_time":"1500ms","boot_urcs":false}})";

struct ModemBench {
  explicit ModemBench(std::string_view patch = "{}")
      : board(sim::Scenario::defaults().with(kQuickModem).with(patch)) {
    test::keep_histories(board);
  }

  sim::Board board;
  // A test that provokes violations sets this and checks them itself.
  bool violations_expected = false;
  sim::Eg21Modem& modem() { return *board.device<sim::Eg21Modem>(); }

  // Runs `fn` on the processor after the MCU set-up, the rails and the
  // modem's power-key pulse; the receive buffer starts empty.
  void run(const std::function<void()>& fn, sim::Nanos limit = 600 * sim::kSec) {
    ASSERT_TRUE((violations_expected ? test::returns : test::runs)(board,
        [&] {
          main_function();
          Enable_Power_On_Board();
          Start_EG21_module();
          Clear_all_eg21_data();
          fn();
        },
        limit));
  }

  // Command lines received by the modem that start with `prefix`.
  int lines_starting(std::string_view prefix) {
    int n = 0;
    for (const auto& l : modem().command_lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

inline std::string text_of(const volatile uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(p[i]);
  return s;
}
inline std::string text_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace cellular_test
