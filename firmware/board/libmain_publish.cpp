// The measurement loop's cellular publish.
#include "Board_Functions.h"
#include "eg21_functions.h"
#include "variables.h"

uint8_t modem_restart_flag;

uint8_t Publish_Data_LTE(void) {
  // In the order of the start after reset, so the documents of an outage and
  // of the time after it are not lost to a modem without a session.
  if (modem_restart_flag == 1) {
    modem_restart_flag = 0;
    Start_Modem();
    Start_GPS();
    Connect_Server_LTE();
  }
  Clear_all_eg21_data();
  if (eg21.GPS_Start_Status == 1) Read_GPS();
  get_time();
  Read_Adc_and_update_Battery_Status();
  MODEM_DATA_PUBLISH();
  if (eg21.data_received != 1) return 0;
  uint8_t ok = find_ok_in_string();
  eg21.data_received = 0;
  return ok;
}
