// The MQTT-over-TLS session through the modem's own client 1 and TLS
// context 1: configuration, network open and connect.
#include <string.h>

#include "Board_Config.h"
#include "eg21_functions.h"
#include "settings.h"

namespace {

constexpr char kBrokerHost[] = SETTING_LTE_BROKER_HOST;
constexpr char kBrokerHostNoFeedback[] = SETTING_LTE_BROKER_HOST_NO_FEEDBACK;
constexpr uint32_t kOpenWaitMs = 8000;
constexpr uint32_t kConnectWaitMs = 5000;
constexpr uint32_t kBeforeOpenMs = 4000;

void q() { eg21_write(quote, 10); }

void disconnect_line() { eg21_write_text("AT+QMTDISC=1;\r\n", 20); }

void keepalive_line() {
  eg21_write(CMD_QMTCFG1, 20);
  q();
  eg21_write_text("keepalive", 20);
  q();
  eg21_write_text(",1,120\r\n", 10);
}

void receive_mode_line() {
  eg21_write(CMD_QMTCFG1, 20);
  q();
  eg21_write(CMD_QMTCFG2, 20);
  q();
  eg21_write(CMD_QMTCFG3, 10);
}

// "AT+QSSLCFG=" "<what>",1,"<file>" with the line end.
void tls_file_line(const char* what, const char* file) {
  eg21_write_text("AT+QSSLCFG=", 20);
  q();
  eg21_write_text(what, 10);
  q();
  eg21_write_text(",1,", 10);
  q();
  eg21_write_text(file, 10);
  q();
  eg21_write_text("\r\n", 10);
}

void ciphersuite_line() {
  eg21_write_text("AT+QSSLCFG=", 20);
  q();
  eg21_write_text("ciphersuite", 10);
  q();
  eg21_write_text(",1,", 10);
  eg21_write_text("0XFFFF", 10);
  eg21_write_text("\r\n", 10);
}

void seclevel_line() {
  eg21_write_text("AT+QSSLCFG=", 20);
  q();
  eg21_write_text("seclevel", 10);
  q();
  eg21_write_text(",1,2\r\n", 10);
}

void tls_enable_line() {
  eg21_write_text("AT+QMTCFG=", 20);
  q();
  eg21_write_text("ssl", 10);
  q();
  eg21_write_text(",1,1,1\r\n", 10);
}

void open_line(const char* host) {
  eg21_write(CMD_QMTOPEN, 20);
  q();
  eg21_write_text(host, 20);
  q();
  eg21_write_text(",8883\r\n", 10);
}

void connect_line(const char* client_id) {
  eg21_write(CMD_QMTCONN, 20);
  q();
  eg21_write_text(client_id, 10);
  q();
  eg21_write(CMD_NEXTLINE, 10);
}

// The lines of the session set-up, in their order.
enum class SetupLine : uint8_t { Keepalive, ReceiveMode, ClientKey, ClientCert, CaCert, Ciphersuite, Seclevel, TlsEnable };

void send_setup_line(SetupLine line) {
  switch (line) {
    case SetupLine::Keepalive: return keepalive_line();
    case SetupLine::ReceiveMode: return receive_mode_line();
    case SetupLine::ClientKey: return tls_file_line("clientkey", "UFS:ck.pem");
    case SetupLine::ClientCert: return tls_file_line("clientcert", "UFS:cc.pem");
    case SetupLine::CaCert: return tls_file_line("cacert", "UFS:ca.pem");
    case SetupLine::Ciphersuite: return ciphersuite_line();
    case SetupLine::Seclevel: return seclevel_line();
    case SetupLine::TlsEnable: return tls_enable_line();
  }
}

// One line of the session set-up: the progress it records in
// MQTT_Server_Connection_Status before it is sent, the pause before its reply
// is judged, and whether a reply without "OK" ends the set-up.
struct SetupStep {
  uint8_t status;
  SetupLine line;
  uint32_t pause_ms;
  bool stops_on_error;
};
constexpr uint8_t kKeepStatus = 0xFF;
constexpr uint8_t kSetupDoneStatus = 6;
constexpr uint32_t kNoReplyPauseMs = 20;

constexpr SetupStep kSetupSteps[] = {
    {kKeepStatus, SetupLine::Keepalive, 400, false},  // an error here does not stop the set-up
    {kKeepStatus, SetupLine::ReceiveMode, 400, true},
    {1, SetupLine::ClientKey, 100, true},
    {1, SetupLine::ClientCert, 100, true},
    {2, SetupLine::CaCert, 100, true},
    {3, SetupLine::Ciphersuite, 100, true},
    {4, SetupLine::Seclevel, 100, true},
    {5, SetupLine::TlsEnable, 100, true},
};

// Pause, bounded frame wait, then "OK" judged.
uint8_t checked(uint32_t pause_ms) {
  HAL_Delay(pause_ms);
  eg21_wait_for_frame();
  return find_ok_in_string();
}

uint8_t buffer_at(size_t i) {
  return i < eg21.receive_array_position_counter && i < EG21_RX_BUFFER_SIZE ? eg21.Receive_data_array[i] : 0;
}

// Reads a signed decimal at `i`; advances `i` past it. False when none.
bool read_int(size_t& i, int& value) {
  bool negative = buffer_at(i) == '-';
  if (negative) ++i;
  if (buffer_at(i) < '0' || buffer_at(i) > '9') return false;
  int v = 0;
  while (buffer_at(i) >= '0' && buffer_at(i) <= '9' && v < 10000) v = v * 10 + (buffer_at(i++) - '0');
  value = negative ? -v : v;
  return true;
}

// A result report "<label> 1,<result>[,<code>]" already in the buffer that
// says the modem or the broker refused: true. No report yet: false. Result
// `not_refusal` is not the outcome either: "+QMTOPEN: 1,2" says the
// identifier's network is already open, "+QMTCONN: 1,1" that CONNECT was sent
// again and its result follows.
bool report_refused(const char* label, int not_refusal) {
  size_t len = strlen(label);
  for (size_t i = eg21_find_anchor(label); i != kEg21NoAnchor; i = eg21_find_anchor(label, i + 1)) {
    size_t k = i + len;
    while (buffer_at(k) == ' ') ++k;
    int client = 0, result = 0, code = 0;
    if (!read_int(k, client) || buffer_at(k) != ',') continue;
    ++k;
    if (!read_int(k, result)) continue;
    if (client != 1 || result == not_refusal) continue;
    if (result != 0) return true;
    if (buffer_at(k) == ',') {
      ++k;
      if (read_int(k, code) && code != 0) return true;
    }
  }
  return false;
}

}  // namespace

void Init_Modem_for_mqtt_Connection(void) {
  // A new set-up starts from nothing, so a failed reconnection cannot report
  // the session of an earlier attempt.
  eg21.MQTT_Server_Connection_Status = 0;

  Clear_all_eg21_data();
  disconnect_line();
  HAL_Delay(400);

  for (const SetupStep& step : kSetupSteps) {
    Clear_all_eg21_data();
    if (step.status != kKeepStatus) eg21.MQTT_Server_Connection_Status = step.status;
    send_setup_line(step.line);
    if (!checked(step.pause_ms) && step.stops_on_error) return;
  }

  Clear_all_eg21_data();
  eg21.MQTT_Server_Connection_Status = kSetupDoneStatus;
}

void connect_to_mqtt_server(uint8_t value) {
  Clear_all_eg21_data();
  HAL_Delay(kBeforeOpenMs);

  open_line(kBrokerHost);
  if (value == 0) HAL_Delay(kOpenWaitMs);
  eg21_wait_for_frame();
  // The open counts only when the modem took it and did not report a failure.
  if (!find_ok_in_string() || report_refused("+QMTOPEN:", 2)) return;

  Clear_all_eg21_data();
  eg21.MQTT_Server_Connection_Status = 7;
#if MQTT_CLIENT_ID_FROM_IMEI
  char imei_id[sizeof eg21.IMEI_Number + 1] = {};
  if (eg21_imei_valid()) memcpy(imei_id, eg21.IMEI_Number, sizeof eg21.IMEI_Number);
  connect_line(imei_id[0] != 0 ? imei_id : "WIFI_IOT");
#else
  connect_line("WIFI_IOT");
#endif
  if (value == 0) HAL_Delay(kConnectWaitMs);
  eg21_wait_for_frame();
  if (!find_ok_in_string() || report_refused("+QMTCONN:", 1)) return;

  Clear_all_eg21_data();
  eg21.MQTT_Server_Connection_Status = 8;
  Clear_all_eg21_data();
  eg21.MQTT_Server_Connection_Status = 9;

  eg21_write_text("ATE0\r\n", 20);
}

void init_modem_mqtt_no_response(void) {
  eg21_write(CMD_CTZU, 10);
  HAL_Delay(20);
  Clear_all_eg21_data();

  disconnect_line();
  HAL_Delay(400);
  Clear_all_eg21_data();

  for (const SetupStep& step : kSetupSteps) {
    if (step.status != kKeepStatus) eg21.MQTT_Server_Connection_Status = step.status;
    send_setup_line(step.line);
    HAL_Delay(kNoReplyPauseMs);
    Clear_all_eg21_data();
  }

  eg21.MQTT_Server_Connection_Status = kSetupDoneStatus;
}

void Send_only_Commands_no_feedback(uint8_t send_command) {
  Clear_all_eg21_data();
  if (send_command == 0) {
    open_line(kBrokerHostNoFeedback);
  } else if (send_command == 1) {
    connect_line("client/brimvale");
  } else {
    return;
  }
  HAL_Delay(10);
  Clear_all_eg21_data();
}
