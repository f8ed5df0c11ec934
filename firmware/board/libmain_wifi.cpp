// Board-level entry points of the Wi-Fi link: join, server connection,
// publish and the credentials.
#include "Board_Functions.h"
#include "eg21_functions.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "outbox.h"
#include "session_retry.h"
#include "variables.h"
#include "wifi_functions.h"

uint8_t key_press_return_val;

namespace {

constexpr uint32_t kMessageHoldMs = 2500;
constexpr uint32_t kCleanWaitMs = 500;

// Length of a C string, or max + 1 once it is longer than max.
size_t bounded_length(const uint8_t* text, size_t max) {
  size_t n = 0;
  while (n <= max && text[n] != 0) ++n;
  return n;
}

template <size_t N>
void store(volatile uint8_t (&field)[N], const uint8_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i) field[i] = text[i];
  field[length] = 0;
}

// The module still holds its place on the network: it answers the join
// query with the network's name ("No AP" once it lost it).
bool still_joined() {
  static constexpr auto kJoinQuery = eg21_bytes("AT+CWJAP?\r\n");
  if (wifi.connection_network_status < 3) return false;
  clear_wifi_data();
  wifi_write(kJoinQuery, 100);
  delayms_delay(kCleanWaitMs);
  bool joined = wifi.data_received == 1 && wifi_find("+CWJAP:") >= 0;
  clear_wifi_data();
  return joined;
}

// A network lost or never joined (refused, gone) is joined again from the
// module's restart; on a network still held, the module's MQTT client is
// released (ending any reconnection of its own). Then the time and MQTT
// steps of the server connection run again.
void reconnect_to_server() {
  static constexpr auto kClean = eg21_bytes("AT+MQTTCLEAN=0\r\n");
  if (!still_joined()) {
    Connect_WIFI();
    if (wifi.connection_network_status != 3) return;
  } else {
    clear_wifi_data();
    wifi_write(kClean, 100);
    delayms_delay(kCleanWaitMs);
    clear_wifi_data();
    wifi.connection_network_status = 3;
  }
  Connect_WIFI_to_Server();
}

}  // namespace

void Setup_WIFI_Creds_Manually(uint8_t* ssid, uint8_t* password) {
  if (!ssid || !password) return;
  size_t ssid_length = bounded_length(ssid, WIFI_SSID_MAX);
  size_t password_length = bounded_length(password, WIFI_PASSWORD_MAX);
  // A value the fields cannot hold whole, or that would break the command
  // line, is refused: the record keeps the credentials it had.
  if (!wifi_parameter_ok(ssid, ssid_length, WIFI_SSID_MAX) ||
      !wifi_parameter_ok(password, password_length, WIFI_PASSWORD_MAX))
    return;
  wifi.SSID_Length = static_cast<uint8_t>(ssid_length);
  wifi.Password_length = static_cast<uint8_t>(password_length);
  store(wifi.SSID, ssid, ssid_length);
  store(wifi.Password, password, password_length);
}

void Connect_WIFI(void) {
  // Credentials the user just entered on the portal win over the defaults.
  if (wifi.wifi_connection_status != 10)
    Setup_WIFI_Creds_Manually(reinterpret_cast<uint8_t*>(SSID), reinterpret_cast<uint8_t*>(PASSWORD));
  connect_to_wifi_network();
  if (wifi.connection_network_status == 3) {
    lcd_erase();
    Send_String_on_line(1, "Wi-Fi Connected..");
    delayms_delay(kMessageHoldMs);
  }
}

uint8_t Connect_WIFI_to_Server(void) {
  wifi_connect_to_time_region(1);
  if (wifi.connection_network_status == 4) {
    Wifi_Connect_to_mqtt_network();
    if (wifi.connection_network_status == 5) {
      wifi.connection_network_status = 6;
      lcd_erase();
      Send_String_on_line(1, "Wi-Fi Connected..");
      Send_String_on_line(2, "TO SERVER..");
      delayms_delay(kMessageHoldMs);
      return 1;
    }
  }
  return 0;
}

uint8_t Publish_Data_Wifi(void) {
  // After a wake-up the rails and the module were off: the link's steps of
  // the start run again, in their order, before the first document.
  if (modem_restart_flag == 1) {
    modem_restart_flag = 0;
    wifi_session = Session_Retry_t{};
    Start_Modem();
    Start_GPS();
    Connect_WIFI();
    Connect_WIFI_to_Server();
  }
  // The topic carries the modem's IMEI; without it nothing is sent, but the
  // cycle's readings are still taken for the log.
  bool identity = eg21_imei_ready();
  if (identity && Session_Retry_Due(&wifi_session)) reconnect_to_server();
  Read_Position_Time_Battery();
  if (!identity) {
    Send_String_on_line(2, "No IMEI:not sent");
    return 0;
  }
  // Off the network the module refuses the publish: the join is tried again
  // on the cycles of the back-off.
  if (wifi.connection_network_status < 3) {
    // Whatever the display said before (a connection) no longer holds.
    lcd_erase();
    Send_String_on_line(2, "No WiFi:not sent");
    Session_Retry_Result(&wifi_session, 0);
    return 0;
  }
  Publish_data_by_wifi_new();
  // The "OK" before the prompt only says the command was taken; the message
  // is out once the module reports the publish itself.
  uint8_t done = wifi.data_received == 1 && wifi_find("+MQTTPUB:OK") >= 0 ? 1 : 0;
  wifi.data_received = 0;
  Session_Retry_Result(&wifi_session, done);
#if OUTBOX
  Outbox_Cycle_Result(done, OUTBOX_WIFI);
#endif
  return done;
}

void Setup_WIFI_Creds_From_Webpage(void) {
  Reset_Device_and_open_in_ap_mode();
  if (key_press_return_val != 1) Get_SSID_Password_from_User();
}
