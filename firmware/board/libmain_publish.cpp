// The measurement loop's cellular publish.
#include "Board_Functions.h"
#include "eg21_functions.h"
#include "lcd4bit.h"
#include "outbox.h"
#include "session_retry.h"
#include "variables.h"

uint8_t modem_restart_flag;

namespace {

// The modem reported that client 1's session closed ("+QMTSTAT: 1,<err>").
bool session_closed_reported() { return eg21_find_anchor("+QMTSTAT: 1,") != kEg21NoAnchor; }

// "+QMTPUBEX: 1,<id>,2": the modem gave up on a message it had taken.
bool publish_failure_reported() {
  static const char kLabel[] = "+QMTPUBEX: 1,";
  for (size_t at = eg21_find_anchor(kLabel); at != kEg21NoAnchor; at = eg21_find_anchor(kLabel, at + 1)) {
    size_t i = at + sizeof kLabel - 1;
    while (eg21_byte_at(i) >= '0' && eg21_byte_at(i) <= '9') ++i;
    if (eg21_byte_at(i) == ',' && eg21_byte_at(i + 1) == '2') return true;
  }
  return false;
}

}  // namespace

void Read_Position_Time_Battery(void) {
  Clear_all_eg21_data();
  if (eg21.GPS_Start_Status == 1) Read_GPS();
  get_time();
  Read_Adc_and_update_Battery_Status();
}

uint8_t Publish_Data_LTE(void) {
  // In the order of the start after reset, so the documents of an outage and
  // of the time after it are not lost to a modem without a session.
  if (modem_restart_flag == 1) {
    modem_restart_flag = 0;
    lte_session = Session_Retry_t{};
    Start_Modem();
    Start_GPS();
    Connect_Server_LTE();
  }
  // A session report that came since the last cycle counts as a failure.
  if (session_closed_reported()) Session_Retry_Result(&lte_session, 0);
  // Without the modem's identity the topic would carry NUL bytes, which a
  // broker answers by closing the session: nothing is sent, but the cycle's
  // readings are still taken for the log.
  bool identity = eg21_imei_ready();
  if (identity && Session_Retry_Due(&lte_session)) Connect_Server_LTE();
  Read_Position_Time_Battery();
  if (!identity) {
    Send_String_on_line(2, "No IMEI:not sent");
    return 0;
  }
  MODEM_DATA_PUBLISH();
  uint8_t ok = 0;
  if (eg21.data_received == 1) {
    ok = find_ok_in_string();
    // "OK" only says the modem took the message; its own failure report wins.
    if (ok && (publish_failure_reported() || session_closed_reported())) ok = 0;
    eg21.data_received = 0;
  }
  Session_Retry_Result(&lte_session, ok);
#if OUTBOX
  Outbox_Cycle_Result(ok, OUTBOX_LTE);
#endif
  return ok;
}
