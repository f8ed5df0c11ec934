// The Wi-Fi module model on its own: what the real module refuses, and the
// scenario section it reads.
#include <gtest/gtest.h>

#include <string>

#include "devices/wifi/esp_at_module.h"
#include "scenario/scenario.h"
#include "wifi_bench.h"

using wifi_test::WifiBench;

namespace {

void send_text(const std::string& text) {
  HAL_UART_Transmit(&huart2, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), 1000);
}

std::string reply_to(const std::string& line) {
  clear_wifi_data();
  send_text(line);
  delayms_delay(400);
  return std::string(reinterpret_cast<const char*>(const_cast<const uint8_t*>(wifi.Receive_data_array)),
                     wifi_stored_bytes());
}

struct LineCase {
  const char* name;
  std::string line;
  std::string reply;  // after the echo
};

TEST(EspAtModel, RefusesWhatTheRealModuleRefuses) {
  const LineCase cases[] = {
      {"plain AT", "AT\r\n", "\r\nOK\r\n"},
      {"unknown command", "AT+NOPE\r\n", "\r\nERROR\r\n"},
      {"unescaped quote inside a string", "AT+CWJAP=\"a\"b\",\"c\"\r\n", "\r\nERROR\r\n"},
      {"unescaped comma inside a string", "AT+CWJAP=\"a,b\",\"c\"\r\n", "\r\nERROR\r\n"},
      {"name longer than 32 bytes", "AT+CWJAP=\"" + std::string(33, 'x') + "\",\"c\"\r\n", "\r\nERROR\r\n"},
      {"publish without a session", "AT+MQTTPUBRAW=0,\"t\",5,1,0\r\n", "\r\nERROR\r\n"},
      {"connect without user configuration", "AT+MQTTCONN=0,\"h\",8883,1\r\n", "\r\nERROR\r\n"},
      {"time zone out of range", "AT+CIPSNTPCFG=1,15,\"pool.ntp.org\"\r\n", "\r\nERROR\r\n"},
      {"MAC address", "AT+CIPSTAMAC?\r\n", "+CIPSTAMAC:\"1a:fe:35:98:d3:7b\"\r\n\r\nOK\r\n"},
      {"clock before SNTP", "AT+CIPSNTPTIME?\r\n", "+CIPSNTPTIME:Thu Jan  1 00:00:04 1970\r\nOK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench;
    std::string reply;
    bench.run([&] { reply = reply_to(c.line); });
    std::string echo = c.line;
    EXPECT_EQ(reply, echo + c.reply);
  }
}

TEST(EspAtModel, OverlongLineIsRefusedAndRecorded) {
  WifiBench bench;
  bench.violations_expected = true;
  std::string reply, next;
  bench.run([&] {
    reply = reply_to("AT+CWJAP=\"" + std::string(300, 'x') + "\",\"y\"\r\n");
    next = reply_to("AT\r\n");
  });
  EXPECT_EQ(reply, "\r\nERROR\r\n");
  EXPECT_EQ(next, "AT\r\n\r\nOK\r\n") << "the module takes the next line";
  ASSERT_EQ(bench.module().violations().size(), 1u);
  EXPECT_NE(bench.module().violations()[0].what.find("256"), std::string::npos);
}

TEST(EspAtModel, BrokerDropReportedAndReconnected) {
  WifiBench bench(R"({"wifi":{"faults":{"disconnect_for":"3s"}}})");
  std::string reports;
  bench.run([&] {
    Connect_WIFI();
    Connect_WIFI_to_Server();
    clear_wifi_data();
    bench.module().broker_lost(3 * sim::kSec);
    delayms_delay(6000);
    reports.assign(reinterpret_cast<const char*>(const_cast<const uint8_t*>(wifi.Receive_data_array)),
                   wifi_stored_bytes());
  });
  EXPECT_EQ(reports.find("+MQTTDISCONNECTED:0"), 0u);
  EXPECT_NE(reports.find("+MQTTCONNECTED:0,5,"), std::string::npos);
  EXPECT_TRUE(bench.module().mqtt_connected());
}

TEST(EspAtModel, ScenarioFieldsAreCheckedByName) {
  const char* bad[] = {
      R"({"wifi":{"netwroks":[]}})",
      R"({"wifi":{"networks":[{"ssid":"x","pasword":"y"}]}})",
      R"({"wifi":{"networks":[{"ssid":"123456789012345678901234567890123"}]}})",
      R"({"wifi":{"broker":{"connack":9}}})",
      R"({"wifi":{"sntp":{"utc":"yesterday"}}})",
      R"({"wifi":{"sntp":{"utc":"2023-02-29 10:00:00"}}})",  // no such day
      R"({"wifi":{"join_time":"soon"}})",
      R"({"wifi":{"rf_power":"high"}})",
  };
  for (const char* patch : bad) {
    SCOPED_TRACE(patch);
    EXPECT_THROW(sim::Board(sim::Scenario::defaults().with(patch)), sim::ScenarioError);
  }
}

}  // namespace
