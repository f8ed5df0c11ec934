// The serial transcript's line cleaning: secrets hidden wherever the
// firmware or a module's echo carries them, everything else kept readable.
#include <gtest/gtest.h>

#include <ostream>

#include <sstream>

#include "board/board.h"
#include "board/uart_log.h"

namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string clean;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UartLogClean : public ::testing::TestWithParam<Case> {};

TEST_P(UartLogClean, HidesSecretsAndEscapes) { EXPECT_EQ(sim::UartLog::clean(GetParam().raw), GetParam().clean); }

INSTANTIATE_TEST_SUITE_P(
    Lines, UartLogClean,
    ::testing::Values(
        Case{"plain_command", "AT+CSQ", "AT+CSQ"},
        Case{"join_password", R"(AT+CWJAP="Field","kep71948")", R"(AT+CWJAP="Field","***")"},
        Case{"join_password_with_escaped_quote_and_comma", R"(AT+CWJAP="Field","a\"b\,c")", R"(AT+CWJAP="Field","***")"},
        Case{"join_lower_case_echo", R"(at+cwjap="Field","kep71948")", R"(at+cwjap="Field","***")"},
        Case{"access_point_password", R"(AT+CWSAP="Setup","portal-pw",5,3)", R"(AT+CWSAP="Setup","***",5,3)"},
        Case{"mqtt_user_and_password", R"(AT+MQTTUSERCFG=0,5,"WIFI_IOT","espressif","5081726394",0,0,"")",
             R"(AT+MQTTUSERCFG=0,5,"WIFI_IOT","***","***",0,0,"")"},
        Case{"modem_connect_with_credentials", R"(AT+QMTCONN=1,"dev","user","pw")", R"(AT+QMTCONN=1,"dev","***","***")"},
        Case{"modem_connect_without_credentials", R"(AT+QMTCONN=1,"WIFI_IOT")", R"(AT+QMTCONN=1,"WIFI_IOT")"},
        Case{"form_field", "+IPD,0,40:SSID=Field&password=kep71948&x=1", "+IPD,0,40:SSID=Field&password=***&x=1"},
        Case{"control_bytes_and_backslash", std::string("a\tb\x1A\\\xFF", 6), "a\\x09b\\x1A\\\\\\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines are cut at CR and LF in each direction and written in the order
// they began: the data prompt before the payload it asked for, though the
// payload ended first.
TEST(UartLog, CutsLinesAndOrdersThemByTheirStart) {
  sim::Board board;
  sim::Scheduler clock;
  std::ostringstream out;
  {
    sim::UartLog log(out);
    auto& u = board.mcu().usart1;
    log.tap(u, clock, "MODEM");
    auto at = [&](sim::Nanos t) { clock.advance_to(t * sim::kMs); };
    auto mcu = [&](std::string_view s) {
      for (char c : s) u.on_tx_frame(static_cast<uint8_t>(c), 115200);
    };
    auto dev = [&](std::string_view s) {
      for (char c : s) u.on_rx_frame(static_cast<uint8_t>(c), 115200);
    };
    at(1);
    mcu("AT+QMTPUBEX=1,1,1,0,\"t\",2\r");
    at(2);
    dev("\r\n> ");
    at(3);
    mcu("{}\r\n");
    at(4);
    dev("\r\nOK\r\n");
    at(5);
    mcu("\x1A");
  }  // the open line is written when the log goes
  EXPECT_EQ(out.str(),
            "[    0.001000] MODEM MCU> AT+QMTPUBEX=1,1,1,0,\"t\",2\n"
            "[    0.002000] MODEM <DEV > \n"
            "[    0.003000] MODEM MCU> {}\n"
            "[    0.004000] MODEM <DEV OK\n"
            "[    0.005000] MODEM MCU> \\x1A\n");
}

}  // namespace
