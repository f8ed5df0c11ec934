// A simulated board with the Wi-Fi module model and helpers to run the Wi-Fi
// firmware against it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/lcd/hd44780.h"
#include "devices/modem/eg21_modem.h"
#include "devices/wifi/esp_at_module.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "settings.h"
#include "unit/board_fixture.h"
#include "wifi_functions.h"

namespace wifi_test {

struct WifiBench {
  explicit WifiBench(std::string_view patch = "{}") : board(sim::Scenario::defaults().with(patch)) {
    test::keep_histories(board);
  }

  sim::Board board;
  // A test that provokes violations sets this and checks them itself.
  bool violations_expected = false;
  sim::EspAtModule& module() { return *board.device<sim::EspAtModule>(); }

  // Runs `fn` on the processor after the MCU set-up, the LCD and the
  // module's enable pin; the module has booted and the receive buffer and
  // the module's record of received bytes start empty.
  void run(const std::function<void()>& fn, sim::Nanos limit = 600 * sim::kSec) {
    ASSERT_TRUE((violations_expected ? test::returns : test::runs)(board,
        [&] {
          main_function();
          Enable_Power_On_Board();
          lcd_init();
          HAL_GPIO_WritePin(WIFI_EN_GPIO_Port, WIFI_EN_Pin, GPIO_PIN_SET);
          delayms_delay(4000);  // longer than any boot time the tests set
          clear_wifi_data();
          module().clear_received();
          fn();
        },
        limit));
  }

  std::string lcd(int line) { return board.device<sim::Hd44780>()->line(line); }

  int lines_starting(std::string_view prefix) {
    int n = 0;
    for (const auto& l : module().command_lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

// The default credentials into the record, then the whole join.
inline void join_with_defaults() {
  Setup_WIFI_Creds_Manually(reinterpret_cast<uint8_t*>(const_cast<char*>(SETTING_WIFI_SSID)),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(SETTING_WIFI_PASSWORD)));
  connect_to_wifi_network();
}

}  // namespace wifi_test
