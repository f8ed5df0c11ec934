// Modem power-up by its power key and the start-up dialogue that reads the
// revision, IMEI and signal quality and switches on automatic time zone.
#include <string.h>

#include "eg21_functions.h"
#include "global_functions.h"
#include "main.h"

namespace {

constexpr uint32_t kPowerKeyHoldMs = 1000;
constexpr uint32_t kPowerKeySettleMs = 1000;
constexpr uint32_t kBootWaitMs = 10000;
constexpr uint8_t kIdentityAttempts = 4;
constexpr uint32_t kTxTimeoutMs = 10;
// A running module answers "AT" within a few milliseconds.
constexpr uint32_t kAnswerWaitMs = 300;
constexpr auto kAt = eg21_bytes("AT\r\n");

// Copies `n` buffer bytes from `from`; positions past the buffer read as 0.
void copy_from_buffer(uint8_t* dst, size_t from, size_t n) {
  for (size_t k = 0; k < n; ++k) dst[k] = eg21_byte_at(from + k);
}

// One query with its pause and bounded frame wait; 1 when "OK" came back.
uint8_t query(const uint8_t* cmd, size_t len, uint32_t pause_ms, bool wait_frame) {
  eg21_write(cmd, len, kTxTimeoutMs);
  delayms_delay(pause_ms);
  if (wait_frame) eg21_wait_for_frame();
  return find_ok_in_string();
}

// Up to four attempts; the buffer holds the successful reply on return 1.
uint8_t query_with_retries(const uint8_t* cmd, size_t len, uint32_t pause_ms, bool wait_frame) {
  for (uint8_t attempt = 0; attempt < kIdentityAttempts; ++attempt) {
    if (query(cmd, len, pause_ms, wait_frame)) return 1;
    Clear_all_eg21_data();
  }
  return 0;
}

void fail_start() {
  eg21.Init_status = 0;
  Clear_all_eg21_data();
}

// 1 when the module is on and answers "AT".
uint8_t modem_answers() {
  Clear_all_eg21_data();
  eg21_write(kAt, kTxTimeoutMs);
  delayms_delay(kAnswerWaitMs);
  uint8_t ok = find_ok_in_string();
  Clear_all_eg21_data();
  return ok;
}

// A command whose reply is not needed.
void send_and_forget(const char* command) {
  eg21_write_text(command, kTxTimeoutMs);
  delayms_delay(kAnswerWaitMs);
  Clear_all_eg21_data();
}

}  // namespace

// The power key toggles the module: a pulse given to a running modem (the
// microcontroller alone was reset) would switch it off. Only a modem that
// does not answer gets the pulse.
void Start_EG21_module(void) {
  if (modem_answers()) {
    // A running module keeps what its last session set: echo off, though the
    // start dialogue finds its values behind the echoed commands, and the
    // GNSS engine on, which would refuse the start of a new session.
    send_and_forget("ATE1\r\n");
    send_and_forget("AT+QGPSEND\r\n");
    return;
  }
  HAL_GPIO_WritePin(PWRKEY_EG_GPIO_Port, PWRKEY_EG_Pin, GPIO_PIN_SET);
  delayms_delay(kPowerKeyHoldMs);
  HAL_GPIO_WritePin(PWRKEY_EG_GPIO_Port, PWRKEY_EG_Pin, GPIO_PIN_RESET);
  delayms_delay(kPowerKeySettleMs);
}

void EG21_Init(void) {
  delayms_delay(kBootWaitMs);
  Clear_all_eg21_data();

  if (!query_with_retries(CMD_ATI.data(), CMD_ATI.size(), 300, false)) return fail_start();
  update_revision_code_for_modem();
  Clear_all_eg21_data();

  if (!query_with_retries(CMD_CGSN.data(), CMD_CGSN.size(), 400, true)) return fail_start();
  get_imei_number_for_modem();
  Clear_all_eg21_data();

  if (!query_with_retries(CMD_CGQ.data(), CMD_CGQ.size(), 400, true)) return fail_start();
  Get_signal_strength();
  Clear_all_eg21_data();

  uint8_t ok = query(CMD_CTZU.data(), CMD_CTZU.size(), 400, true);
  Clear_all_eg21_data();
  eg21.Init_status = ok;
  Clear_all_eg21_data();
}

void update_revision_code_for_modem(void) {
  size_t anchor = eg21_find_anchor("Revision");
  size_t from = anchor == kEg21NoAnchor ? 10 : anchor + 10;
  copy_from_buffer(eg21.Revision_modem, from, sizeof(eg21.Revision_modem));
}

void get_imei_number_for_modem(void) {
  // The echoed command and its line ends come before the number. Without
  // the echo (switched off once a session is open) the number is the first
  // reply line of fifteen digits; none leaves the field as it was.
  size_t anchor = eg21_find_anchor("AT+CGSN");
  if (anchor != kEg21NoAnchor) return copy_from_buffer(eg21.IMEI_Number, anchor + 10, sizeof(eg21.IMEI_Number));
  constexpr size_t kDigits = sizeof(eg21.IMEI_Number);
  uint16_t n = eg21_stored_bytes();
  for (size_t line = 0; line < n;) {
    size_t k = line;
    while (k < n && eg21_byte_at(k) >= '0' && eg21_byte_at(k) <= '9') ++k;
    bool ends = k == n || eg21_byte_at(k) == '\r' || eg21_byte_at(k) == '\n';
    if (k - line == kDigits && ends) return copy_from_buffer(eg21.IMEI_Number, line, kDigits);
    while (k < n && eg21_byte_at(k) != '\n') ++k;
    line = k + 1;
  }
}

uint8_t eg21_imei_valid(void) {
  for (uint8_t c : eg21.IMEI_Number)
    if (c < '0' || c > '9') return 0;
  return 1;
}

uint8_t eg21_imei_ready(void) {
  if (eg21_imei_valid()) return 1;
  // One query per call, so a modem that never answers costs each cycle one
  // bounded exchange.
  Clear_all_eg21_data();
  if (query(CMD_CGSN.data(), CMD_CGSN.size(), 400, true)) get_imei_number_for_modem();
  Clear_all_eg21_data();
  return eg21_imei_valid();
}

void Get_signal_strength(void) {
  uint16_t n = eg21_stored_bytes();
  size_t anchor = eg21_find_anchor("+CSQ:");
  size_t from = anchor == kEg21NoAnchor ? 6 : anchor + 6;
  // The decimal number that ends at the next comma.
  uint16_t value = 0;
  for (size_t k = from; k < n && eg21_byte_at(k) != ','; ++k) {
    uint8_t c = eg21_byte_at(k);
    if (c < '0' || c > '9') break;
    value = static_cast<uint16_t>(value * 10u + (c - '0'));
    if (value > 999) break;  // not a signal value; stop before it wraps
  }
  eg21.Signal_strength = value;
}

void get_signal_Strength_LTE(void) {
  eg21_write(CMD_CGQ, kTxTimeoutMs);
  delayms_delay(500);
  if (eg21.data_received == 1) {
    eg21.data_received = 0;
    Get_signal_strength();
    Clear_all_eg21_data();
  }
}
