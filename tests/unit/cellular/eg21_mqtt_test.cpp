// The MQTT session set-up through the modem's client, and the exact bytes of
// every command line the cellular unit writes.
#include <string>

#include "modem_bench.h"
#include "settings.h"

using cellular_test::ModemBench;

namespace {

// Session set-up reports quickly, so connect_to_mqtt_server(1) can follow it.
constexpr const char* kQuickBroker =
    R"({"modem":{"broker":{"open_time":"50ms","connack_time":"50ms"}}})";

struct SetupCase {
  const char* name;
  const char* patch;
  uint8_t status_after_config;
  bool tls_lines_written;
  uint8_t connect_result;
  uint8_t final_status;
  const char* unsent = nullptr;  // the first line of the ladder that must not go out
};

#define REFUSE(command) R"({"modem":{"faults":{"error":[{"command":")" command R"("}]}}})"

// Each step of the ladder refused in turn stops it with the status of the
// last step that went through and writes nothing after the refused line.
TEST(MqttSession, SetUpOutcomes) {
  const SetupCase cases[] = {
      {"healthy", "{}", 6, true, 1, 9},
      {"receive mode refused", REFUSE("AT+QMTCFG=\\\"recv/mode\\\""), 0, false, 0, 0, "AT+QSSLCFG"},
      {"keep-alive refused goes on", REFUSE("AT+QMTCFG=\\\"keepalive\\\""), 6, true, 1, 9},
      {"client key refused", REFUSE("AT+QSSLCFG=\\\"clientkey\\\""), 1, true, 0, 1, "AT+QSSLCFG=\"clientcert\""},
      {"client certificate refused", REFUSE("AT+QSSLCFG=\\\"clientcert\\\""), 1, true, 0, 1,
       "AT+QSSLCFG=\"cacert\""},
      {"CA certificate refused", REFUSE("AT+QSSLCFG=\\\"cacert\\\""), 2, true, 0, 2, "AT+QSSLCFG=\"ciphersuite\""},
      {"cipher suites refused", REFUSE("AT+QSSLCFG=\\\"ciphersuite\\\""), 3, true, 0, 3,
       "AT+QSSLCFG=\"seclevel\""},
      {"security level refused", REFUSE("AT+QSSLCFG=\\\"seclevel\\\""), 4, true, 0, 4, "AT+QMTCFG=\"ssl\""},
      {"TLS enable refused", REFUSE("AT+QMTCFG=\\\"ssl\\\""), 5, true, 0, 5, "AT+QMTOPEN"},
      {"open command refused", REFUSE("AT+QMTOPEN"), 6, true, 0, 6, "AT+QMTCONN"},
      {"connect command refused", REFUSE("AT+QMTCONN"), 6, true, 0, 7, "ATE0"},
      {"client key missing from UFS", R"({"modem":{"ufs":["ca.pem","cc.pem"]}})", 1, true, 0, 1},
      {"CA certificate missing from UFS", R"({"modem":{"ufs":["cc.pem","ck.pem"]}})", 2, true, 0, 2},
      {"broker unreachable", R"({"modem":{"broker":{"reachable":false}}})", 6, true, 0, 6},
      {"broker refuses the client", R"({"modem":{"broker":{"connack":5}}})", 6, true, 0, 7},
      {"CONNECT retransmitted, then accepted", R"({"modem":{"broker":{"connect_retransmissions":2}}})", 6, true, 1,
       9},
      {"CONNECT retransmitted, then refused", R"({"modem":{"broker":{"connect_retransmissions":1,"connack":5}}})", 6,
       true, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModemBench bench(c.patch);
    uint8_t after_config = 0xFF, result = 0xFF;
    bench.run([&] {
      Init_Modem_for_mqtt_Connection();
      after_config = eg21.MQTT_Server_Connection_Status;
      if (after_config == 6) {
        // The full entry point only where the configuration went through.
        result = Connect_Server_LTE();
      } else {
        result = eg21.MQTT_Server_Connection_Status == 9;
      }
    });
    EXPECT_EQ(after_config, c.status_after_config);
    EXPECT_EQ(bench.lines_starting("AT+QSSLCFG") > 0, c.tls_lines_written);
    EXPECT_EQ(result, c.connect_result);
    EXPECT_EQ(eg21.MQTT_Server_Connection_Status, c.final_status);
    if (c.unsent) EXPECT_EQ(bench.lines_starting(c.unsent), 0) << c.unsent;
    bool open = bench.modem().session(1) == sim::Eg21Modem::Session::Connected;
    EXPECT_EQ(open, c.final_status == 9);
    EXPECT_EQ(bench.modem().echo(), c.final_status != 9) << "echo goes off only after a session";
  }
}

#undef REFUSE

// An open whose report came too late for the first attempt: the second
// attempt's "+QMTOPEN: 1,2" (identifier already open) lets it go on to the
// session.
TEST(MqttSession, OpenOfAnIdentifierAlreadyOpenGoesOn) {
  ModemBench bench(R"({"modem":{"broker":{"open_time":"3s"}}})");
  uint8_t first = 0, second = 0;
  bench.run([&] {
    Init_Modem_for_mqtt_Connection();
    connect_to_mqtt_server(1);
    first = eg21.MQTT_Server_Connection_Status;
    HAL_Delay(4000);
    connect_to_mqtt_server(1);
    second = eg21.MQTT_Server_Connection_Status;
    HAL_Delay(1000);
  });
  EXPECT_EQ(first, 7) << "the connect of the first attempt came before the open";
  EXPECT_EQ(second, 9);
  EXPECT_EQ(bench.modem().session(1), sim::Eg21Modem::Session::Connected);
}

TEST(MqttSession, RetransmissionCountOutOfRangeIsRefused) {
  for (const char* patch : {R"({"modem":{"broker":{"connect_retransmissions":-1}}})",
                            R"({"modem":{"broker":{"connect_retransmissions":11}}})"})
    EXPECT_THROW(sim::Board b(sim::Scenario::defaults().with(patch)), sim::ScenarioError) << patch;
}

// connect_to_mqtt_server(1) writes the same lines as (0) without the 8 s and
// 5 s pauses.
TEST(MqttSession, ConnectWithoutTheLongPauses) {
  std::string lines[2];
  uint32_t elapsed[2] = {};
  uint8_t status[2] = {};
  for (uint8_t value : {0, 1}) {
    ModemBench bench(kQuickBroker);
    bench.run([&] {
      Init_Modem_for_mqtt_Connection();
      bench.modem().clear_received();
      uint32_t t0 = HAL_GetTick();
      connect_to_mqtt_server(value);
      elapsed[value] = HAL_GetTick() - t0;
    });
    lines[value] = bench.modem().received();
    status[value] = eg21.MQTT_Server_Connection_Status;
  }
  EXPECT_EQ(status[0], 9);
  EXPECT_EQ(status[1], 9);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_GE(elapsed[0], 4000u + 8000u + 5000u);
  EXPECT_GE(elapsed[1], 4000u);
  EXPECT_LT(elapsed[1], 4000u + 1000u);
}

// The modem's later result reports decide when they are already there:
// without the open pause the refusal arrives after the check.
TEST(MqttSession, OpenReportArrivingLaterIsNotSeen) {
  ModemBench bench(R"({"modem":{"broker":{"reachable":false,"open_failure_time":"2s"}}})");
  bench.run([] {
    Init_Modem_for_mqtt_Connection();
    connect_to_mqtt_server(1);
  });
  // The open was taken by "OK"; the connect then finds no open network.
  EXPECT_EQ(eg21.MQTT_Server_Connection_Status, 7);
}

#define HOST SETTING_LTE_BROKER_HOST
#define HOST2 SETTING_LTE_BROKER_HOST_NO_FEEDBACK

struct WireCase {
  const char* name;
  void (*op)();
  const char* bytes;
};

TEST(ModemWire, ExactBytesOfEveryCommandLine) {
  const WireCase cases[] = {
      {"start-up dialogue", [] { EG21_Init(); }, "ATI\r\nAT+CGSN\r\nAT+CSQ\r\nAT+CTZU=3\r\n"},
      {"stand-alone signal query", [] { get_signal_Strength_LTE(); }, "AT+CSQ\r\n"},
      {"clock query", [] { Get_Current_Date_time_from_modem(); }, "AT+CCLK?\r\n"},
      {"GNSS on and first position query", [] { Start_GPS(); }, "AT+QGPS=1\r\nAT+QGPSLOC=2\r"},
      {"position query", [] { Read_GPS(); }, "AT+QGPSLOC=2\r"},
      {"configuration",
       [] { Init_Modem_for_mqtt_Connection(); },
       "AT+QMTDISC=1;\r\n"
       "AT+QMTCFG=\"keepalive\",1,120\r\n"
       "AT+QMTCFG=\"recv/mode\",1,0,1\r\n"
       "AT+QSSLCFG=\"clientkey\",1,\"UFS:ck.pem\"\r\n"
       "AT+QSSLCFG=\"clientcert\",1,\"UFS:cc.pem\"\r\n"
       "AT+QSSLCFG=\"cacert\",1,\"UFS:ca.pem\"\r\n"
       "AT+QSSLCFG=\"ciphersuite\",1,0XFFFF\r\n"
       "AT+QSSLCFG=\"seclevel\",1,2\r\n"
       "AT+QMTCFG=\"ssl\",1,1,1\r\n"},
      {"open, connect, echo off",
       [] { connect_to_mqtt_server(1); },
       "AT+QMTOPEN=1,\"" HOST "\",8883\r\n"
       "AT+QMTCONN=1,\"WIFI_IOT\"\r\n"
       "ATE0\r\n"},
      {"configuration without replies",
       [] { init_modem_mqtt_no_response(); },
       "AT+CTZU=3\r\n"
       "AT+QMTDISC=1;\r\n"
       "AT+QMTCFG=\"keepalive\",1,120\r\n"
       "AT+QMTCFG=\"recv/mode\",1,0,1\r\n"
       "AT+QSSLCFG=\"clientkey\",1,\"UFS:ck.pem\"\r\n"
       "AT+QSSLCFG=\"clientcert\",1,\"UFS:cc.pem\"\r\n"
       "AT+QSSLCFG=\"cacert\",1,\"UFS:ca.pem\"\r\n"
       "AT+QSSLCFG=\"ciphersuite\",1,0XFFFF\r\n"
       "AT+QSSLCFG=\"seclevel\",1,2\r\n"
       "AT+QMTCFG=\"ssl\",1,1,1\r\n"},
      {"open without replies", [] { Send_only_Commands_no_feedback(0); }, "AT+QMTOPEN=1,\"" HOST2 "\",8883\r\n"},
      {"connect without replies", [] { Send_only_Commands_no_feedback(1); },
       "AT+QMTCONN=1,\"client/brimvale\"\r\n"},
      {"nothing for another argument", [] { Send_only_Commands_no_feedback(2); }, ""},
      {"GNSS off", [] { Stop_GPS(); }, "AT+QGPS=0\r\n"},
  };
  ModemBench bench(kQuickBroker);
  std::string got[std::size(cases)];
  bench.run([&] {
    for (size_t i = 0; i < std::size(cases); ++i) {
      bench.modem().clear_received();
      cases[i].op();
      HAL_Delay(50);
      got[i] = bench.modem().received();
    }
  });
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].bytes) << cases[i].name;
}

TEST(ModemWire, PositionQueryIsThirteenBytesEndingInCarriageReturn) {
  EXPECT_EQ(CMD_QGPSLOC1_SENT, 13u);
  EXPECT_EQ(CMD_QGPSLOC1[CMD_QGPSLOC1_SENT - 1], '\r');
  EXPECT_EQ(CMD_QMTPUBEX.size(), 20u);
  EXPECT_EQ(CMD_QMTPUBEX[CMD_QMTPUBEX_SENT], 0);
}

}  // namespace

namespace {

// The modem's side of the extended publish: the prompt, exactly the
// announced bytes, "OK", then the broker's report; a short payload leaves the
// modem waiting for the rest.
TEST(ModemPublishCommand, PromptExactLengthAndReport) {
  ModemBench bench(kQuickBroker);
  std::string after_short, after_rest;
  bench.run([&] {
    Init_Modem_for_mqtt_Connection();
    connect_to_mqtt_server(1);
    HAL_Delay(200);
    Clear_all_eg21_data();
    eg21_write_text("AT+QMTPUBEX=1,    7,1,0,\"t/x\",  10\r\n", 30);
    HAL_Delay(100);
    eg21_write_text("{\"a\":", 10);
    HAL_Delay(2000);
    after_short = cellular_test::text_of(eg21.Receive_data_array, eg21.receive_array_position_counter);
    eg21_write_text("12}\r\nAT", 10);
    HAL_Delay(1000);
    after_rest = cellular_test::text_of(eg21.Receive_data_array, eg21.receive_array_position_counter);
  });
  EXPECT_EQ(after_short, "\r\n> ");
  EXPECT_EQ(after_rest, "\r\n> \r\nOK\r\n\r\n+QMTPUBEX: 1,7,0\r\n");
  const auto& sent = bench.modem().in_process_broker()->published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "{\"a\":12}\r\n");
  EXPECT_EQ(sent[0].topic, "t/x");
  EXPECT_EQ(sent[0].msgid, 7);
  EXPECT_EQ(sent[0].qos, 1);
}

TEST(ModemPublishCommand, NoSessionNoPrompt) {
  ModemBench bench;
  std::string reply;
  bench.run([&] {
    eg21_write_text("AT+QMTPUBEX=1,1,1,0,\"t/x\",4\r\n", 30);
    HAL_Delay(300);
    reply = cellular_test::text_of(eg21.Receive_data_array, eg21.receive_array_position_counter);
  });
  EXPECT_EQ(reply, "AT+QMTPUBEX=1,1,1,0,\"t/x\",4\r\r\nERROR\r\n");
}

}  // namespace
