// Network time, the module's own MQTT client and the telemetry publish over
// Wi-Fi.
#include <stdio.h>
#include <string.h>

#include "cJSON.h"
#include "eg21_publish.h"
#include "global_functions.h"
#include "outbox.h"
#include "settings.h"
#include "variables.h"
#include "wifi_functions.h"

namespace {

// A setting that goes into a quoted parameter: bounded, one line.
constexpr bool setting_ok(const char* text, size_t max) {
  size_t n = 0;
  for (; text[n] != '\0'; ++n)
    if (text[n] == '\r' || text[n] == '\n') return false;
  return n <= max;
}

static_assert(setting_ok(SETTING_WIFI_SNTP_HOST, 12), "SNTP host name: at most 12 bytes, one line");
static_assert(setting_ok(SETTING_WIFI_BROKER_HOST, 46), "broker host name: at most 46 bytes, one line");
static_assert(setting_ok(SETTING_WIFI_MQTT_CLIENT_ID, 64), "MQTT client identifier: at most 64 bytes, one line");
static_assert(setting_ok(SETTING_WIFI_MQTT_USER, 64), "MQTT user name: at most 64 bytes, one line");
static_assert(setting_ok(SETTING_WIFI_MQTT_PASSWORD, 64), "MQTT password: at most 64 bytes, one line");

constexpr auto AT_CIPSNTPCFG1 = eg21_field<13>(SETTING_WIFI_SNTP_HOST);
constexpr auto web_domain = eg21_field<13>(SETTING_WIFI_SNTP_HOST);
constexpr auto name_esp = eg21_bytes(SETTING_WIFI_MQTT_CLIENT_ID);
constexpr uint8_t name_esp_length = name_esp.size();
constexpr auto username_esp = eg21_bytes(SETTING_WIFI_MQTT_USER);
constexpr auto password_esp = eg21_bytes(SETTING_WIFI_MQTT_PASSWORD);
constexpr auto endpoint_address = eg21_field<47>(SETTING_WIFI_BROKER_HOST);
constexpr uint8_t endpoint_length = sizeof(SETTING_WIFI_BROKER_HOST) - 1;
constexpr auto kPublishTail = eg21_bytes(",1,0\r\n");

constexpr uint32_t kFirstSegmentMs = 20;
constexpr uint32_t kSegmentMs = 100;
constexpr uint32_t kShortSegmentMs = 10;
constexpr uint32_t kLengthSegmentMs = 30;
constexpr uint32_t kPayloadMs = 2000;
constexpr uint32_t kTimeWaitMs = 3000;
constexpr uint32_t kUserConfigWaitMs = 3000;
constexpr uint32_t kConnectWaitMs = 10000;
constexpr uint32_t kTimeQueryWaitMs = 1000;
constexpr uint32_t kPromptWaitMs = 750;
constexpr uint32_t kAfterPublishMs = 600;
// The module reports a QoS 1 publish once the broker acknowledged it; a
// slow broker must not hold the loop for ever.
constexpr uint32_t kPublishReportWaitMs = 5000;

template <size_t N>
size_t field_length(const std::array<uint8_t, N>& field) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return n;
}

template <size_t N>
void write_quoted(const std::array<uint8_t, N>& text, size_t length, uint32_t timeout_ms) {
  wifi_write_quoted(text.data(), length, timeout_ms);
}

void sntp_line(const std::array<uint8_t, 13>& host, uint32_t first_ms) {
  wifi_write(AT_CIPSNTPCFG, first_ms);
  write_quoted(host, field_length(host), kSegmentMs);
  wifi_write(new_line_val, kSegmentMs);
}

void user_config_line() {
  wifi_write(AT_MQTTUSERCFG, kSegmentMs);
  write_quoted(name_esp, name_esp_length, kSegmentMs);
  wifi_write(comma1, kSegmentMs);
  write_quoted(username_esp, username_esp.size(), kSegmentMs);
  wifi_write(comma1, kSegmentMs);
  write_quoted(password_esp, password_esp.size(), kSegmentMs);
  wifi_write(AT_MQTTUSERCFG2, kSegmentMs);
  wifi_write(quote1, kSegmentMs);
  wifi_write(quote1, kSegmentMs);
  wifi_write(new_line_val, kSegmentMs);
}

void connect_line() {
  wifi_write(AT_MQTTCONN, kSegmentMs);
  write_quoted(endpoint_address, endpoint_length, kSegmentMs);
  wifi_write(endpoint_port, kSegmentMs);
}

// "+MQTTDISCONNECTED:" also holds "CONNECTED:": only the module's own
// connection report counts.
bool mqtt_connected_report() { return wifi_find("+MQTTCONNECTED:") >= 0; }

void wait_for_publish_report() {
  uint32_t start = HAL_GetTick();
  while ((wifi_find("+MQTTPUB:") < 0 || wifi.serial_data_started == 1) &&
         HAL_GetTick() - start < kPublishReportWaitMs)
    hal_wait_hint();
}

}  // namespace

void wifi_connect_to_time_region(uint8_t check_response) {
  clear_wifi_data();
  sntp_line(AT_CIPSNTPCFG1, kFirstSegmentMs);
  if (check_response != 1) return;
  delayms_delay(kTimeWaitMs);
  if (wifi.data_received != 1) return;
  if (wifi_find("+TIME_UPDATED") >= 0) wifi.connection_network_status = 4;
  clear_wifi_data();
}

void Get_time_wifi(void) {
  static constexpr auto kTimeQuery = eg21_bytes("AT+CIPSNTPTIME?\r\n");
  wifi_write(kTimeQuery, kShortSegmentMs);
  HAL_Delay(kTimeQueryWaitMs);
  (void)find_ok_in_string_wifi();
}

void Wifi_Connect_to_mqtt_network(void) {
  user_config_line();
  delayms_delay(kUserConfigWaitMs);
  clear_wifi_data();
  connect_line();
  delayms_delay(kConnectWaitMs);
  if (wifi.data_received == 1 && mqtt_connected_report()) wifi.connection_network_status = 5;
  clear_wifi_data();
}

void send_command_to_connect_wifi_mqtt(uint8_t connect_val) {
  if (connect_val == 0) user_config_line();
  else if (connect_val == 1) connect_line();
}

void Check_time_and_connect_to_Mqtt(void) {
  clear_wifi_data();
  sntp_line(web_domain, kSegmentMs);
  delayms_delay(kTimeWaitMs);
  if (wifi_find("UPDATED") >= 0) wifi.wifi_connection_status = 2;
  clear_wifi_data();
  if (wifi.wifi_connection_status != 2) return;
  user_config_line();
  delayms_delay(kUserConfigWaitMs);
  clear_wifi_data();
  connect_line();
  delayms_delay(kConnectWaitMs);
  if (mqtt_connected_report()) wifi.wifi_connection_status = 3;
  clear_wifi_data();
}

namespace {

// Announces one document on the module's raw publish and sends it once the
// module prompts; true when it was sent.
bool send_document(const char* text, uint16_t length) {
  clear_wifi_data();
  // At most 999 here; the buffer is sized for any 16-bit value all the same.
  char digits[6];
  snprintf(digits, sizeof digits, "%3u", static_cast<unsigned>(length));
  for (size_t i = 0; i < 3; ++i) eg21.length_send_array[i] = static_cast<uint8_t>(digits[i]);
  eg21.length_send_array[3] = 0;

  wifi_write(AT_MQTTPUBRAW, kSegmentMs);
  wifi_write(quote1, kSegmentMs);
  wifi_write(Address_publish1, kShortSegmentMs);
  wifi_write(eg21.IMEI_Number, sizeof eg21.IMEI_Number, kShortSegmentMs);
  wifi_write(Address_publish2, kShortSegmentMs);
  wifi_write(quote1, kShortSegmentMs);
  wifi_write(comma1, kShortSegmentMs);
  wifi_write(reinterpret_cast<const uint8_t*>(digits), 3, kLengthSegmentMs);
  wifi_write(kPublishTail, kShortSegmentMs);

  delayms_delay(kPromptWaitMs);
  bool prompt = wifi_find(">") >= 0;
  if (prompt) wifi_write(reinterpret_cast<const uint8_t*>(text), length, kPayloadMs);
  return prompt;
}

}  // namespace

void Publish_data_by_wifi_new(void) {
  cJSON* document = Create_Telemetry_Document();
  char* text = document ? cJSON_Print(document) : nullptr;
  cJSON_Delete(document);
  if (!text) {
    // Heap exhausted: nothing is published and the module sees no command.
    clear_wifi_data();
    return;
  }
  size_t length = strlen(text);
  Publish_text_by_wifi(text, length);
#if OUTBOX
  // Kept until the cycle knows whether it was delivered.
  if (length <= kWifiLongestDocument) {
    Outbox_Hold(text, length);
    return;
  }
#endif
  global_hooks.deallocate(text);
}

void Publish_text_by_wifi(const char* text, size_t length) {
  if (length > kWifiLongestDocument) {
    // A document the three-character length cannot announce: nothing is
    // published and the module sees no command.
    clear_wifi_data();
    return;
  }
  test_cnt1 = static_cast<uint16_t>(length);
  bool prompt = send_document(text, test_cnt1);
  delayms_delay(kAfterPublishMs);
  if (prompt) wait_for_publish_report();
}

#if OUTBOX
uint8_t Publish_Queued_Wifi(const char* text, size_t length) {
  if (length == 0 || length > kWifiLongestDocument) return 0;
  // "+MQTTPUB:OK" comes once the broker acknowledged the QoS 1 message.
  if (!send_document(text, static_cast<uint16_t>(length))) return 0;
  wait_for_publish_report();
  uint8_t done = wifi_find("+MQTTPUB:OK") >= 0 ? 1 : 0;
  wifi.data_received = 0;
  return done;
}
#endif
