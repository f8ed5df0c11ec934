// Runs the credential portal on the simulated board with its server bridged
// to 127.0.0.1, then the join with what the form gave, and prints what the
// firmware stored and what the module joined with, as one JSON line. The
// event log goes to stderr; the bridge's port is its first "portal server"
// line.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/wifi/esp_at_module.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "wifi_functions.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: portal_host SCENARIO_PATCH_JSON\n");
    return 2;
  }
  try {
    sim::Board board(sim::Scenario::defaults().with(argv[1]));
    board.device<sim::EspAtModule>()->keep_history();  // for the join line below
    board.log().on_entry([](const sim::EventLog::Entry& e) {
      std::fprintf(stderr, "%s\n", sim::EventLog::format(e).c_str());
      std::fflush(stderr);
    });
    auto r = board.call(
        [] {
          main_function();
          Enable_Power_On_Board();
          lcd_init();
          HAL_GPIO_WritePin(WIFI_EN_GPIO_Port, WIFI_EN_Pin, GPIO_PIN_SET);
          delayms_delay(1500);
          Setup_WIFI_Creds_From_Webpage();
          Connect_WIFI();
        },
        600 * sim::kSec);
    auto text = [](const volatile uint8_t* p, size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += static_cast<char>(p[i]);
      return s;
    };
    auto* module = board.device<sim::EspAtModule>();
    std::string join_line;
    for (const auto& l : module->command_lines())
      if (l.rfind("AT+CWJAP=", 0) == 0) join_line = l;
    nlohmann::json out = {{"finished", r.reason == sim::StopReason::Returned},
                          {"portal_status", wifi.wifi_connection_status},
                          {"join_status", wifi.connection_network_status},
                          {"ssid", text(wifi.SSID, wifi.SSID_Length)},
                          {"password", text(wifi.Password, wifi.Password_length)},
                          {"join_line", join_line},
                          {"joined", module->joined_ssid()},
                          {"server_listening", module->server_listening()}};
    std::cout << out.dump() << std::endl;
    return r.reason == sim::StopReason::Returned ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "portal_host: %s\n", e.what());
    return 2;
  }
}
