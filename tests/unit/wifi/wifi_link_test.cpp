// The Wi-Fi link against the module model: the exact bytes of every command
// line, hostile credentials parsed back by the module, the join's outcomes,
// the server connection and the publish with their failure paths.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eg21_functions.h"
#include "unit/core/serial_feeder.h"
#include "variables.h"
#include "wifi_bench.h"

using wifi_test::join_with_defaults;
using wifi_test::WifiBench;

namespace {

const std::string kImei = "866834041644845";

void set_imei() {
  for (size_t i = 0; i < kImei.size(); ++i) eg21.IMEI_Number[i] = static_cast<uint8_t>(kImei[i]);
}

// Joined, clock set and MQTT connected, as Connect_WIFI and
// Connect_WIFI_to_Server leave it.
uint8_t connect_all() {
  Connect_WIFI();
  return Connect_WIFI_to_Server();
}

struct WireCase {
  const char* name;
  void (*op)();
  std::string bytes;
};

TEST(WifiWire, ExactBytesOfEveryCommandLine) {
  const std::string user_config = std::string("AT+MQTTUSERCFG=0,5,\"") + SETTING_WIFI_MQTT_CLIENT_ID + "\",\"" +
                                  SETTING_WIFI_MQTT_USER + "\",\"" + SETTING_WIFI_MQTT_PASSWORD + "\",0,0,\"\"\r\n";
  const std::string connect = std::string("AT+MQTTCONN=0,\"") + SETTING_WIFI_BROKER_HOST + "\",8883,1\r\n";
  const std::string sntp = std::string("AT+CIPSNTPCFG=1,8,\"") + SETTING_WIFI_SNTP_HOST + "\"\r\n";
  const std::string join = std::string("AT+CWJAP=\"") + SETTING_WIFI_SSID + "\",\"" + SETTING_WIFI_PASSWORD + "\"\r\n";
  const WireCase cases[] = {
      {"join", join_with_defaults, "AT+RST\r\nAT+CWMODE=1\r\n" + join},
      {"join without feedback",
       [] {
         join_with_defaults();
         connect_to_network_no_feedback();
       },
       "AT+RST\r\nAT+CWMODE=1\r\n" + join + join},
      {"restart and rejoin", Restart_Wifi_Module_and_connect_to_wifi, "AT+RST\r\n"},
      {"RF power", get_strength_for_wifi, "AT+RFPOWER?\r\n"},
      {"time server, no wait", [] { wifi_connect_to_time_region(0); }, sntp},
      {"time query", Get_time_wifi, "AT+CIPSNTPTIME?\r\n"},
      {"user configuration", [] { send_command_to_connect_wifi_mqtt(0); }, user_config},
      {"connect", [] { send_command_to_connect_wifi_mqtt(1); }, connect},
      {"neither", [] { send_command_to_connect_wifi_mqtt(2); }, ""},
      {"MQTT set-up", Wifi_Connect_to_mqtt_network, user_config + connect},
      {"time and MQTT in one", Check_time_and_connect_to_Mqtt, sntp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench;
    bench.run(c.op);
    EXPECT_EQ(bench.module().received(), c.bytes);
  }
}

TEST(WifiWire, PublishLineAnnouncesTheDocumentAndSendsExactlyIt) {
  WifiBench bench;
  uint8_t connected = 0, published = 0;
  bench.run([&] {
    set_imei();
    connected = connect_all();
    bench.module().clear_received();
    published = Publish_Data_Wifi();
  });
  ASSERT_EQ(connected, 1);
  EXPECT_EQ(published, 1);
  const auto& sent = bench.module().received();
  const auto* broker = bench.board.device<sim::Eg21Modem>()->in_process_broker();
  ASSERT_EQ(broker->published().size(), 1u);
  const auto& message = broker->published()[0];
  EXPECT_EQ(broker->link_of(0), "wifi");
  EXPECT_EQ(message.topic, "veltor/" + kImei + "/data");
  EXPECT_EQ(message.qos, 1);
  EXPECT_FALSE(message.retain);
  ASSERT_LT(message.payload.size(), 1000u);
  char length[8];
  std::snprintf(length, sizeof length, "%3zu", message.payload.size());
  EXPECT_EQ(sent, "AT+MQTTPUBRAW=0,\"veltor/" + kImei + "/data\"," + length + ",1,0\r\n" + message.payload);
  EXPECT_EQ(test_cnt1, message.payload.size());
  EXPECT_TRUE(nlohmann::json::accept(message.payload));
}

// Credentials that must reach the module exactly, or not be sent at all.
struct CredentialCase {
  const char* name;
  std::string ssid, password;
  bool accepted;
};

TEST(WifiCredentials, HostileValuesAreEscapedOrRefused) {
  const CredentialCase cases[] = {
      {"plain", "Home", "secret12", true},
      {"double quotes", "My \"Net\"", "pa\"ss\"", true},
      {"commas", "a,b", ",,x,", true},
      {"backslashes", "back\\slash\\", "\\\\", true},
      {"escape look-alikes", "\\\",", "\\,\\\"", true},
      {"injected second parameter", "Net\",\"other", "x\"\r\nAT+RST", false},
      {"carriage return", "Net\r", "password1", false},
      {"line feed in password", "Net", "pass\nword", false},
      {"24-byte name", std::string(24, 'n'), "password1", true},
      {"25-byte name", std::string(25, 'n'), "password1", true},
      {"32-byte name", std::string(32, 'n'), "password1", true},
      {"33-byte name", std::string(33, 'n'), "password1", false},
      {"32 quotes", std::string(32, '"'), std::string(64, '\\'), true},
      {"64-byte password", "Net", std::string(64, 'p'), true},
      {"65-byte password", "Net", std::string(65, 'p'), false},
      {"empty password", "OpenNet", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json network = {{"ssid", "other"}, {"password", "other-pass"}};
    if (c.accepted) network = {{"ssid", c.ssid}, {"password", c.password}};
    WifiBench bench(nlohmann::json{{"wifi", {{"networks", {network}}}}}.dump());
    std::string before_ssid, before_password;
    bench.run([&] {
      Setup_WIFI_Creds_Manually(reinterpret_cast<uint8_t*>(const_cast<char*>("Earlier")),
                                reinterpret_cast<uint8_t*>(const_cast<char*>("earlier-pass")));
      Setup_WIFI_Creds_Manually(reinterpret_cast<uint8_t*>(const_cast<char*>(c.ssid.c_str())),
                                reinterpret_cast<uint8_t*>(const_cast<char*>(c.password.c_str())));
      before_ssid.assign(reinterpret_cast<const char*>(const_cast<const uint8_t*>(wifi.SSID)), wifi.SSID_Length);
      before_password.assign(reinterpret_cast<const char*>(const_cast<const uint8_t*>(wifi.Password)),
                             wifi.Password_length);
      connect_to_wifi_network();
    });
    if (c.accepted) {
      EXPECT_EQ(before_ssid, c.ssid);
      EXPECT_EQ(before_password, c.password);
      EXPECT_EQ(bench.module().last_join_parameters(), (std::vector<std::string>{c.ssid, c.password}));
      EXPECT_EQ(wifi.connection_network_status, 3);
      EXPECT_EQ(bench.module().joined_ssid(), c.ssid);
    } else {
      // Refused: the record keeps what it had, and the module joins with that.
      EXPECT_EQ(before_ssid, "Earlier");
      EXPECT_EQ(before_password, "earlier-pass");
      EXPECT_EQ(bench.module().last_join_parameters(), (std::vector<std::string>{"Earlier", "earlier-pass"}));
      EXPECT_EQ(bench.lines_starting("AT+RST"), 1) << "no command slipped in";
      EXPECT_EQ(wifi.connection_network_status, 2);
    }
    EXPECT_TRUE(bench.module().violations().empty());
  }
}

// A credential the portal could leave in the record (no terminator, any
// bytes) is checked again before it goes on the line.
TEST(WifiCredentials, JoinRefusesWhatTheRecordCannotSend) {
  WifiBench bench;
  bench.run([] {
    join_with_defaults();
    wifi.SSID_Length = 40;  // past the field
    connect_to_wifi_network();
    wifi.SSID_Length = 3;
    wifi.SSID[1] = '\n';
    connect_to_network_no_feedback();
  });
  EXPECT_EQ(bench.lines_starting("AT+CWJAP="), 1);
  EXPECT_EQ(wifi.connection_network_status, 2);
}

struct JoinCase {
  const char* name;
  const char* patch;
  uint8_t status;
  bool join_sent;
};

TEST(WifiJoin, Outcomes) {
  const JoinCase cases[] = {
      {"network there", "{}", 3, true},
      {"network absent", R"({"wifi":{"networks":[]}})", 2, true},
      {"wrong password",
       R"({"wifi":{"networks":[{"ssid":"VelTor-Field-Net","password":"another-one"}]}})", 2, true},
      {"signal too weak", R"({"wifi":{"networks":[{"ssid":"VelTor-Field-Net","password":"kep71948","signal":-95}]}})",
       2, true},
      {"GOT IP after the wait", R"({"wifi":{"join_time":"3.5s"}})", 2, true},
      {"silent module", R"({"wifi":{"silent":true}})", 0, false},
      {"slow restart", R"({"wifi":{"boot_time":"3s"}})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench(c.patch);
    uint32_t elapsed = 0;
    bench.run([&] {
      uint32_t t0 = HAL_GetTick();
      join_with_defaults();
      elapsed = HAL_GetTick() - t0;
    });
    EXPECT_EQ(wifi.connection_network_status, c.status);
    EXPECT_EQ(bench.lines_starting("AT+CWJAP=") == 1, c.join_sent);
    EXPECT_EQ(bench.lines_starting("AT+CWMODE=1") == 1, c.status >= 1);
    EXPECT_GE(elapsed, c.join_sent ? 7500u : 2500u);
  }
}

// While a join runs the module answers "busy p..." and takes nothing else.
TEST(WifiJoin, CommandDuringAFailingJoinIsBusy) {
  WifiBench bench(R"({"wifi":{"networks":[{"ssid":"VelTor-Field-Net","password":"x"}],"refused_time":"6s"}})");
  bench.run([] {
    join_with_defaults();
    wifi_connect_to_time_region(1);
  });
  EXPECT_EQ(wifi.connection_network_status, 2);
  EXPECT_FALSE(bench.module().time_synced());
  EXPECT_FALSE(bench.module().joined());
}

TEST(WifiJoin, RestartRejoinsTheRememberedNetwork) {
  for (bool remembered : {true, false}) {
    SCOPED_TRACE(remembered);
    WifiBench bench(remembered ? R"({"wifi":{"remembered":"VelTor-Field-Net"}})" : "{}");
    bench.run([] { Restart_Wifi_Module_and_connect_to_wifi(); });
    EXPECT_EQ(wifi.wifi_connection_status, remembered ? 1 : 0);
  }
}

TEST(WifiSignal, PowerReplyDrawsItsBand) {
  WifiBench bench;
  bench.run(get_strength_for_wifi);
  // "+RFPOWER:78": the bytes 7 and 8 after the 'P' are '8' and the line end.
  EXPECT_EQ(wifi.sig_strength, static_cast<uint8_t>(('8' - '0') * 10 + ('\r' - '0')));
  EXPECT_EQ(wifi.data_received, 0);
}

// The reading is taken from the second and third bytes after "POWER:"; each
// band edge, the reading between the bands and the readings that draw nothing
// (the place keeps what it held, here a '-').
TEST(WifiSignal, BandEdgesAndTheSymbolDrawn) {
  struct Band {
    const char* digits;
    uint8_t value, code;
  };
  const Band bands[] = {{"00", 0, '-'}, {"01", 1, 7},  {"19", 19, 7}, {"20", 20, 6}, {"39", 39, 6},
                        {"40", 40, 5},  {"57", 57, 5}, {"58", 58, 5}, {"59", 59, 4}, {"79", 79, 4},
                        {"80", 80, '-'}, {"99", 99, '-'}};
  // A module that never answers: the test answers the query itself.
  WifiBench bench(R"({"wifi":{"silent":true}})");
  auto& m = bench.board.mcu();
  auto& lcd = *bench.board.device<sim::Hd44780>();
  for (const Band& b : bands) {
    SCOPED_TRACE(b.digits);
    bench.run([&] {
      lcd_cmd(static_cast<char>(0xC7));
      lcd_data('-');
      test::feed(m, m.usart2, {{std::string("+RFPOWER:7") + b.digits + "\r\n\r\nOK\r\n", 5 * sim::kMs}});
      get_strength_for_wifi();
    });
    EXPECT_EQ(wifi.sig_strength, b.value);
    EXPECT_EQ(lcd.code_at(2, 7), b.code);
  }
}

struct ServerCase {
  const char* name;
  const char* patch;
  uint8_t result;
  uint8_t status;
  bool connect_sent;
};

TEST(WifiServer, ConnectOutcomesAndTheLcd) {
  const ServerCase cases[] = {
      {"healthy", "{}", 1, 6, true},
      {"time server unreachable", R"({"wifi":{"sntp":{"reachable":false}}})", 0, 3, false},
      {"broker refuses the client", R"({"wifi":{"broker":{"connack":5}}})", 0, 4, true},
      {"broker unreachable", R"({"wifi":{"broker":{"reachable":false}}})", 0, 4, true},
      {"no certificates in the module", R"({"wifi":{"broker":{"certificates":false}}})", 0, 4, true},
      {"slow broker", R"({"wifi":{"broker":{"connect_time":"11s"}}})", 0, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench(c.patch);
    uint8_t result = 0xFF;
    std::string lcd_before[2];
    bench.run([&] {
      Connect_WIFI();
      Send_String_on_line(1, "marker line one");
      Send_String_on_line(2, "marker line two");
      lcd_before[0] = bench.lcd(1);
      lcd_before[1] = bench.lcd(2);
      result = Connect_WIFI_to_Server();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(wifi.connection_network_status, c.status);
    EXPECT_EQ(bench.lines_starting("AT+MQTTCONN=") == 1, c.connect_sent);
    EXPECT_EQ(bench.module().mqtt_connected(), c.result == 1);
    if (c.result == 1) {
      EXPECT_EQ(bench.lcd(2).substr(0, 11), "TO SERVER..");
    } else {
      EXPECT_EQ(bench.lcd(1), lcd_before[0]) << "a failure leaves the LCD alone";
      EXPECT_EQ(bench.lcd(2), lcd_before[1]);
    }
  }
}

// The refusal report "+MQTTDISCONNECTED:" holds "CONNECTED:" too; it must not
// pass for a connection in either set-up.
TEST(WifiServer, DisconnectReportIsNoConnection) {
  WifiBench bench(R"({"wifi":{"broker":{"connack":4}}})");
  bench.run([] {
    Connect_WIFI();
    wifi.wifi_connection_status = 0;
    Check_time_and_connect_to_Mqtt();
  });
  EXPECT_EQ(wifi.wifi_connection_status, 2);
  EXPECT_EQ(bench.lines_starting("AT+MQTTCONN="), 1);
}

struct PublishCase {
  const char* name;
  bool connect;
  bool drop_before_payload;
  uint8_t result;
  size_t delivered;
};

TEST(WifiPublish, JudgedOnThePublishReport) {
  const PublishCase cases[] = {
      {"connected", true, false, 1, 1},
      {"no MQTT connection: refused, no prompt", false, false, 0, 0},
      {"broker gone after the prompt: OK then +MQTTPUB:FAIL", true, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench;
    uint8_t result = 0xFF;
    bench.run([&] {
      set_imei();
      if (c.connect) connect_all();
      if (c.drop_before_payload)
        bench.board.mcu().sched.after(300 * sim::kMs, [&bench] { bench.module().broker_lost(sim::kNever); });
      result = Publish_Data_Wifi();
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(wifi.data_received, 0);
    EXPECT_EQ(bench.board.device<sim::Eg21Modem>()->in_process_broker()->published().size(), c.delivered);
  }
}

TEST(WifiPublish, SilentModuleGivesZeroAndHoldsNothing) {
  WifiBench bench(R"({"wifi":{"silent":true}})");
  uint8_t result = 0xFF;
  uint32_t elapsed = 0;
  bench.run([&] {
    set_imei();
    uint32_t t0 = HAL_GetTick();
    result = Publish_Data_Wifi();
    elapsed = HAL_GetTick() - t0;
  });
  EXPECT_EQ(result, 0);
  EXPECT_LT(elapsed, 3000u);
}

}  // namespace
