// The Wi-Fi module: command channel, network join, credential portal, SNTP
// and MQTT publishing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "eg21_functions.h"
#include "hal.h"

#define WIFI_UART huart2
#define WIFI_RX_BUFFER_SIZE 1020

// Longest network name and passphrase a station may use (802.11, WPA2).
#define WIFI_SSID_MAX 32
#define WIFI_PASSWORD_MAX 64

typedef struct {
  volatile uint8_t Receive_data_array[WIFI_RX_BUFFER_SIZE];
  volatile uint16_t receive_array_position_counter;
  volatile uint8_t serial_timer;
  volatile uint8_t serial_data_started;
  volatile uint8_t data_received;
  volatile uint8_t upload_webpage;
  volatile uint8_t wifi_connection_status;
  volatile uint8_t counter_for_send_string_wifi;
  volatile uint8_t send_Data_on_wifi_flag;
  volatile uint8_t mac_id[18];
  // Room for the longest legal value and a terminator.
  volatile uint8_t SSID[WIFI_SSID_MAX + 1];
  volatile uint8_t SSID_Length;
  volatile uint8_t Password_length;
  volatile uint8_t Password[WIFI_PASSWORD_MAX + 1];
  volatile uint8_t connection_network_status;
  volatile uint8_t wifi_connection_retry;
  volatile uint8_t connect_mqtt_through_modem_flag;
  volatile uint8_t toggle_screens;
  volatile uint16_t toggle_screens_counter;
  volatile uint8_t start_toggle_screen_counter;
  volatile uint8_t hold_screen_flag;
  volatile uint8_t start_timer_for_reconnetion;
  volatile uint8_t sec_counter;
  volatile uint8_t min_counter;
  volatile uint16_t timer_reconnection_count;
  volatile uint8_t state_for_reconnection_flag;
  volatile uint8_t break_command;
  volatile uint8_t sig_strength;
} WIFI_t;

extern WIFI_t wifi;

// Command constants (bytes on the line, no terminator).
inline constexpr auto Test_ATE1 = eg21_bytes("AT+RST\r\n");
inline constexpr auto AT_CWMODE1 = eg21_bytes("AT+CWMODE=1\r\n");
inline constexpr auto AT_CWJAP = eg21_bytes("AT+CWJAP=");
inline constexpr auto AT_RFPOWER = eg21_bytes("AT+RFPOWER?\r\n");
inline constexpr auto quote1 = eg21_bytes("\"");
inline constexpr auto comma1 = eg21_bytes(",");
inline constexpr auto new_line_val = eg21_bytes("\r\n");

inline constexpr auto AT_CIPSNTPCFG = eg21_bytes("AT+CIPSNTPCFG=1,8,");
inline constexpr auto AT_MQTTUSERCFG = eg21_bytes("AT+MQTTUSERCFG=0,5,");
inline constexpr auto AT_MQTTUSERCFG2 = eg21_bytes(",0,0,");
inline constexpr auto AT_MQTTCONN = eg21_bytes("AT+MQTTCONN=0,");
inline constexpr auto endpoint_port = eg21_bytes(",8883,1\r\n");
inline constexpr auto AT_MQTTPUBRAW = eg21_bytes("AT+MQTTPUBRAW=0,");
inline constexpr auto Address_publish1 = eg21_bytes("veltor/");
inline constexpr auto Address_publish2 = eg21_bytes("/data");

// The publish line carries the payload length in three characters.
constexpr size_t kWifiLongestDocument = 999;

inline constexpr auto AT_CIPSTAMAC = eg21_bytes("AT+CIPSTAMAC?\r\n");
inline constexpr auto AT_CWMODE2 = eg21_bytes("AT+CWMODE=2\r\n");
inline constexpr auto AT_CWSAP = eg21_bytes("AT+CWSAP=");
inline constexpr auto AT_ZEL = eg21_bytes("ZEL-");
inline constexpr auto AT_CWSAP2 = eg21_bytes(",1,0\r\n");
inline constexpr auto AT_CIPMUX = eg21_bytes("AT+CIPMUX=1\r\n");
inline constexpr auto AT_CIPSERVER = eg21_bytes("AT+CIPSERVER=1,5000\r\n");
inline constexpr auto AT_CIPSERVER0 = eg21_bytes("AT+CIPSERVER=0\r\n");
// The portal's login page with its HTTP header (the terminator is not sent).
extern const char webpage[];

// ---- Command channel ------------------------------------------------------
void clear_wifi_data(void);
uint8_t find_ok_in_string_wifi(void);
// Bytes of the reply stored so far (never more than the buffer holds).
uint16_t wifi_stored_bytes(void);
// Position of the first match of `marker` in the stored bytes, or -1. Lines
// that are the module's echo of a command ("AT..." up to the line end) are
// not its reply and are skipped, so a credential echoed back can never pass
// for a marker.
int wifi_find(const char* marker);
// One segment of a command line, blocking; the status is not looked at.
void wifi_write(const uint8_t* data, size_t length, uint32_t timeout_ms);
template <size_t N>
inline void wifi_write(const std::array<uint8_t, N>& segment, uint32_t timeout_ms) {
  wifi_write(segment.data(), N, timeout_ms);
}
// True when `length` bytes of `text` may go into a quoted command
// parameter: at most `max` bytes, none of them CR, LF or NUL.
bool wifi_parameter_ok(const volatile uint8_t* text, size_t length, size_t max);
// A quoted string parameter with ',' '"' and '\' escaped by a backslash, as
// the module's command parser requires. The caller has checked the text.
void wifi_write_quoted(const volatile uint8_t* text, size_t length, uint32_t timeout_ms);

// ---- Network join -----------------------------------------------------------
void Restart_Wifi_Module_and_connect_to_wifi(void);
void connect_to_wifi_network(void);
void connect_to_network_no_feedback(void);
void get_strength_for_wifi(void);
uint8_t check_key_press_short_time(void);

// ---- Credential portal -----------------------------------------------------
void Reset_Device_and_open_in_ap_mode(void);
void Get_SSID_Password_from_User(void);

// ---- MQTT, network time and publish ----------------------------------------
void wifi_connect_to_time_region(uint8_t check_response);
void Get_time_wifi(void);
void Wifi_Connect_to_mqtt_network(void);
void send_command_to_connect_wifi_mqtt(uint8_t connect_val);
void Check_time_and_connect_to_Mqtt(void);
void Publish_data_by_wifi_new(void);
// The publish of one document's text: announced with its length, sent after
// the module's prompt. A text longer than kWifiLongestDocument is not sent.
void Publish_text_by_wifi(const char* text, size_t length);
