// The serial transcript's line cleaning: secrets hidden wherever the
// firmware or a module's echo carries them, everything else kept readable.
#include <gtest/gtest.h>

#include <ostream>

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

}  // namespace
