// Command channel of the Wi-Fi module and the station join: the record,
// writing command lines, judging the reply buffer.
#include "wifi_functions.h"

#include <string.h>

#include "global_functions.h"
#include "lcd4bit.h"
#include "main.h"
#include "serial_link.h"

WIFI_t wifi;

namespace {

// Only the first part of the buffer is zeroed; the stored count bounds every
// scan, so bytes behind it are never read as a reply.
constexpr size_t kClearedBytes = 520;

constexpr uint32_t kFirstSegmentMs = 20;
constexpr uint32_t kSegmentMs = 100;
constexpr uint32_t kRestartWaitMs = 2500;
constexpr uint32_t kModeWaitMs = 2000;
constexpr uint32_t kJoinWaitMs = 3000;
constexpr uint32_t kRejoinWaitMs = 10000;
constexpr uint32_t kPowerWaitMs = 500;
constexpr uint32_t kKeyConfirmMs = 100;

bool key_down() { return HAL_GPIO_ReadPin(USER_SW_GPIO_Port, USER_SW_Pin) == GPIO_PIN_RESET; }

uint8_t stored_at(size_t i) { return i < wifi_stored_bytes() ? wifi.Receive_data_array[i] : 0; }

// AT+CWJAP="<ssid>","<password>" and the line end, credentials escaped. A
// credential the module could not take as it stands is not sent at all.
bool write_join_line() {
  if (!wifi_parameter_ok(wifi.SSID, wifi.SSID_Length, WIFI_SSID_MAX) ||
      !wifi_parameter_ok(wifi.Password, wifi.Password_length, WIFI_PASSWORD_MAX))
    return false;
  wifi_write(AT_CWJAP, kFirstSegmentMs);
  wifi_write_quoted(wifi.SSID, wifi.SSID_Length, kSegmentMs);
  wifi_write(comma1, kSegmentMs);
  wifi_write_quoted(wifi.Password, wifi.Password_length, kSegmentMs);
  wifi_write(new_line_val, kSegmentMs);
  return true;
}

}  // namespace

void clear_wifi_data(void) { serial_clear(wifi, kClearedBytes); }

uint16_t wifi_stored_bytes(void) { return serial_stored_bytes(wifi); }

int wifi_find(const char* marker) {
  const size_t len = strlen(marker);
  const size_t stored = wifi_stored_bytes();
  bool echo_line = false;
  for (size_t i = 0; i + len <= stored; ++i) {
    bool line_start = i == 0 || wifi.Receive_data_array[i - 1] == '\n';
    if (line_start) echo_line = wifi.Receive_data_array[i] == 'A' && stored_at(i + 1) == 'T';
    if (echo_line) continue;
    size_t k = 0;
    while (k < len && wifi.Receive_data_array[i + k] == static_cast<uint8_t>(marker[k])) ++k;
    if (k == len) return static_cast<int>(i);
  }
  return -1;
}

uint8_t find_ok_in_string_wifi(void) { return wifi_find("OK") >= 0 ? 1 : 0; }

void wifi_write(const uint8_t* data, size_t length, uint32_t timeout_ms) {
  HAL_UART_Transmit(&WIFI_UART, data, static_cast<uint16_t>(length), timeout_ms);
}

bool wifi_parameter_ok(const volatile uint8_t* text, size_t length, size_t max) {
  if (length > max) return false;
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = text[i];
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

void wifi_write_quoted(const volatile uint8_t* text, size_t length, uint32_t timeout_ms) {
  // Every byte may need its escape: twice the longest parameter.
  uint8_t out[2 * WIFI_PASSWORD_MAX];
  size_t n = 0;
  wifi_write(quote1, timeout_ms);
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = text[i];
    if (n + 2 > sizeof out) {
      wifi_write(out, n, timeout_ms);
      n = 0;
    }
    if (c == ',' || c == '"' || c == '\\') out[n++] = '\\';
    out[n++] = c;
  }
  if (n) wifi_write(out, n, timeout_ms);
  wifi_write(quote1, timeout_ms);
}

void Restart_Wifi_Module_and_connect_to_wifi(void) {
  clear_wifi_data();
  wifi.wifi_connection_status = 0;
  wifi_write(Test_ATE1, kFirstSegmentMs);
  delayms_delay(kRejoinWaitMs);
  if (wifi_find("GOT IP") >= 0) wifi.wifi_connection_status = 1;
}

void connect_to_wifi_network(void) {
  wifi.connection_network_status = 0;
  clear_wifi_data();
  wifi_write(Test_ATE1, kFirstSegmentMs);
  delayms_delay(kRestartWaitMs);
  if (wifi.data_received == 1) {
    if (wifi_find("ready") >= 0) wifi.connection_network_status = 1;
    clear_wifi_data();
  }
  if (wifi.connection_network_status == 1) {
    clear_wifi_data();
    wifi_write(AT_CWMODE1, kFirstSegmentMs);
    delayms_delay(kModeWaitMs);
    if (wifi.data_received == 1) {
      if (wifi_find("OK") >= 0) wifi.connection_network_status = 2;
      clear_wifi_data();
    }
  }
  if (wifi.connection_network_status != 2) return;

  clear_wifi_data();
  if (!write_join_line()) return;
  delayms_delay(kJoinWaitMs);
  if (wifi.data_received == 1) {
    if (wifi_find("GOT IP") >= 0) wifi.connection_network_status = 3;
    clear_wifi_data();
  }
}

void connect_to_network_no_feedback(void) {
  clear_wifi_data();
  write_join_line();
}

void get_strength_for_wifi(void) {
  wifi_write(AT_RFPOWER, kFirstSegmentMs);
  delayms_delay(kPowerWaitMs);
  if (wifi.data_received != 1) return;
  wifi.data_received = 0;
  int found = wifi_find("POWER:");
  size_t p = found < 0 ? 0 : static_cast<size_t>(found);
  uint8_t c1 = stored_at(p + 7), c2 = stored_at(p + 8);
  wifi.sig_strength = static_cast<uint8_t>((c1 - '0') * 10 + (c2 - '0'));
  clear_wifi_data();

  lcd_cmd(static_cast<char>(0xC7));  // line 2, column 8
  uint8_t v = wifi.sig_strength;
  // 58 joins the band below it: the bands then cover 1 to 79 without a gap.
  if (v >= 1 && v <= 19) lcd_data(7);
  else if (v >= 20 && v <= 39) lcd_data(6);
  else if (v >= 40 && v <= 58) lcd_data(5);
  else if (v >= 59 && v <= 79) lcd_data(4);
}

uint8_t check_key_press_short_time(void) {
  uint8_t result = 0;
  if (key_down()) {
    delayms_delay(kKeyConfirmMs);
    result = key_down() ? 1 : 0;
  }
  while (key_down()) hal_wait_hint();
  return result;
}
