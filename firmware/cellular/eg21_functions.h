// The EG21 LTE modem: command channel, power-up and identity, MQTT session,
// telemetry publish, GNSS position and network time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string_view>

#include "hal.h"

#define EG21_UART huart1
#define EG21_RX_BUFFER_SIZE 500

typedef struct {
  volatile uint8_t Receive_data_array[EG21_RX_BUFFER_SIZE];
  volatile uint16_t receive_array_position_counter;
  volatile uint8_t serial_timer;
  volatile uint8_t serial_data_started;
  volatile uint8_t data_received;
  uint8_t Init_status;
  uint8_t IMEI_Number[15];
  uint16_t Signal_strength;
  uint8_t date_array[8];
  uint8_t time_array[8];
  uint8_t GPS_Start_Status;
  uint8_t GPS_Loaction_Receviced_Status;
  uint8_t Latitude_array[15];
  uint8_t Longitude_array[15];
  uint8_t MQTT_Server_Connection_Status;
  uint8_t Time_array[10];
  uint8_t Date_array[10];
  uint8_t Revision_modem[16];
  uint8_t Timeout_start_flag;
  uint8_t CMD_Timeout_counter;
  uint8_t Update_Data_After_Cycle_complete_flag;
  volatile uint16_t Token_ID_Mqtt;
  volatile uint16_t Received_Token_ID_Mqtt;
  volatile uint8_t Token_ID_Mqtt_array[5];
  volatile uint8_t length_send_array[4];
  volatile uint8_t Received_Token_ID_Mqtt_array[5];
} EG21_t;

extern EG21_t eg21;

// A command text as the bytes that go on the line, without a terminator.
template <size_t N>
constexpr std::array<uint8_t, N - 1> eg21_bytes(const char (&text)[N]) {
  std::array<uint8_t, N - 1> out{};
  for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
  return out;
}
// The same, zero-padded to a field of `Size` bytes.
template <size_t Size, size_t N>
constexpr std::array<uint8_t, Size> eg21_field(const char (&text)[N]) {
  static_assert(N - 1 <= Size, "text longer than its field");
  std::array<uint8_t, Size> out{};
  for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
  return out;
}

// Command constants.
inline constexpr auto CMD_ATI = eg21_bytes("ATI\r\n");
inline constexpr auto CMD_CGSN = eg21_bytes("AT+CGSN\r\n");
inline constexpr auto CMD_CGQ = eg21_bytes("AT+CSQ\r\n");
inline constexpr auto CMD_CTZU = eg21_bytes("AT+CTZU=3\r\n");
inline constexpr auto CMD_CCLK = eg21_bytes("AT+CCLK?\r\n");
inline constexpr auto CMD_QGPS = eg21_bytes("AT+QGPS=1\r\n");
// Sent without its line feed (13 bytes): the position query ends with "\r".
inline constexpr auto CMD_QGPSLOC1 = eg21_bytes("AT+QGPSLOC=2\r\n");
inline constexpr size_t CMD_QGPSLOC1_SENT = 13;
inline constexpr auto CMD_QMTCFG1 = eg21_bytes("AT+QMTCFG=");
inline constexpr auto CMD_QMTCFG2 = eg21_bytes("recv/mode");
inline constexpr auto CMD_QMTCFG3 = eg21_bytes(",1,0,1\r\n");
inline constexpr auto CMD_QMTOPEN = eg21_bytes("AT+QMTOPEN=1,");
inline constexpr auto CMD_QMTCONN = eg21_bytes("AT+QMTCONN=1,");
inline constexpr auto CMD_NEXTLINE = eg21_bytes("\r\n");
// A 20-byte field of which the first 14 bytes are sent.
inline constexpr auto CMD_QMTPUBEX = eg21_field<20>("AT+QMTPUBEX=1,");
inline constexpr size_t CMD_QMTPUBEX_SENT = 14;
inline constexpr auto CMD_QMTPUBEX1 = eg21_bytes(",1,0,");
inline constexpr auto quote = eg21_bytes("\"");
inline constexpr auto comma = eg21_bytes(",");

// Defined for completeness; no operation sends them.
inline constexpr char CMD_ATE0[] = "ATE0\r\n";
inline constexpr auto CMD_QGPSLOC = eg21_bytes("AT+QGPSLOC?\r\n");
inline constexpr auto CMD_QMTSUB = eg21_bytes("AT+QMTSUB=1,0,");
inline constexpr auto CMD_QMTSUB1 = eg21_bytes(",0\r\n");
inline constexpr auto CMD_Topic = eg21_bytes("EG21/DATA");
inline constexpr char CMD_SERVER[] = "EG21_SERVER";
inline constexpr auto CMD_PORT = eg21_bytes(",8833\r\n");
inline constexpr auto CMD_DATA_LEN = eg21_bytes(",1200\r\n");
inline constexpr char CMD_QSSLCFG[] = "AT+QSSLCFG=";
inline constexpr char CMD_clientkey[] = "clientcert";
inline constexpr char sms_cmd1[] = "AT+CMGF=1\r\n";
inline constexpr char sms_cmd2[] = "AT+CMGS=";
inline constexpr uint8_t czchar = 0x1A;

// Further globals of the cellular unit.
extern char date_time_array[20];  // "CapturedTime" of the last telemetry document
extern uint16_t test_cnt;         // byte length of the last telemetry document text
extern uint32_t Message_counter;
extern char Temp_Array_Print[5];

// Longest wait for a reply frame after a command's fixed pause. The modem
// answers every command the firmware sends within a few hundred
// milliseconds; a silent modem must not hold the board, so an expired wait is
// judged as a reply without "OK".
constexpr uint32_t kEg21ReplyWaitMs = 3000;

// ---- Command channel ------------------------------------------------------
void Clear_all_eg21_data(void);
uint8_t find_ok_in_string(void);
// Bytes of the reply stored so far (never more than the buffer holds).
uint16_t eg21_stored_bytes(void);
// A byte of the receive buffer; 0 past its end, so parsers can look ahead
// from an anchor without bounds arithmetic of their own.
uint8_t eg21_byte_at(size_t i);
// Index of the first `anchor` in the stored reply that starts at or after
// `from` and before `starts_before`; kEg21NoAnchor when there is none.
constexpr size_t kEg21NoAnchor = static_cast<size_t>(-1);
size_t eg21_find_anchor(std::string_view anchor, size_t from = 0, size_t starts_before = kEg21NoAnchor);
// One segment of a command line, blocking; the status is not looked at.
void eg21_write(const uint8_t* data, size_t length, uint32_t timeout_ms);
template <size_t N>
inline void eg21_write(const std::array<uint8_t, N>& segment, uint32_t timeout_ms) {
  eg21_write(segment.data(), N, timeout_ms);
}
void eg21_write_text(const char* text, uint32_t timeout_ms);
// Waits until a reply frame is complete or kEg21ReplyWaitMs have passed;
// returns data_received.
uint8_t eg21_wait_for_frame(void);

// ---- Power-up and identity ------------------------------------------------
void Start_EG21_module(void);
void EG21_Init(void);
void update_revision_code_for_modem(void);
void get_imei_number_for_modem(void);
// 1 when `IMEI_Number` holds the 15 digits the modem reported; 0 while it was
// never read (all NUL) or holds anything else. Topic and device identity need it.
uint8_t eg21_imei_valid(void);
// eg21_imei_valid, after asking the modem once more when the IMEI is not
// valid yet (a reply too late for the start dialogue, a refused query).
uint8_t eg21_imei_ready(void);
void Get_signal_strength(void);
void get_signal_Strength_LTE(void);

// ---- MQTT session -----------------------------------------------------------
void Init_Modem_for_mqtt_Connection(void);
void connect_to_mqtt_server(uint8_t value);
void init_modem_mqtt_no_response(void);
void Send_only_Commands_no_feedback(uint8_t send_command);

// ---- Telemetry publish ------------------------------------------------------
void MODEM_DATA_PUBLISH(void);
void Publish_Shock_Data_to_server(void);

// ---- GNSS position and network time ----------------------------------------
uint8_t Start_GPS(void);
uint8_t Stop_GPS(void);
void Read_GPS(void);
void Get_Current_Date_time_from_modem(void);
