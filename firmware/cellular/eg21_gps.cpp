// GNSS engine of the modem (switch on/off, position in mode 2) and the
// network clock query.
#include <string.h>

#include "eg21_functions.h"
#include "variables.h"

namespace {

constexpr uint32_t kTxTimeoutMs = 10;
constexpr uint32_t kGnssSwitchPauseMs = 400;
constexpr uint32_t kPositionPauseMs = 2000;
constexpr size_t kCoordinateChars = 15;
constexpr size_t kDashedChars = 10;
constexpr size_t kClockAnchorWindow = 100;

// Copies the field that starts at `from` up to the next comma (at most 15
// characters) over a text pre-filled with '0'; returns the index of that
// comma, or the end of the stored bytes.
size_t copy_field(uint8_t* dst, size_t from, size_t end) {
  size_t k = from;
  for (size_t n = 0; k < end && eg21_byte_at(k) != ','; ++k, ++n)
    if (n < kCoordinateChars) dst[n] = eg21_byte_at(k);
  return k;
}

}  // namespace

uint8_t Start_GPS(void) {
  eg21_write(CMD_QGPS, kTxTimeoutMs);
  HAL_Delay(kGnssSwitchPauseMs);
  eg21_wait_for_frame();
  eg21.GPS_Start_Status = find_ok_in_string();
  Clear_all_eg21_data();

  // The engine has no fix yet; this first answer is only discarded.
  eg21_write(CMD_QGPSLOC1.data(), CMD_QGPSLOC1_SENT, kTxTimeoutMs);
  HAL_Delay(kGnssSwitchPauseMs);
  eg21_wait_for_frame();
  Clear_all_eg21_data();
  return eg21.GPS_Start_Status;
}

uint8_t Stop_GPS(void) {
  eg21_write_text("AT+QGPS=0\r\n", kTxTimeoutMs);
  HAL_Delay(kGnssSwitchPauseMs);
  eg21_wait_for_frame();
  if (find_ok_in_string()) eg21.GPS_Start_Status = 0;
  Clear_all_eg21_data();
  return eg21.GPS_Start_Status;
}

void Read_GPS(void) {
  eg21.GPS_Loaction_Receviced_Status = 0;
  if (eg21.GPS_Start_Status != 1) return;

  eg21_write(CMD_QGPSLOC1.data(), CMD_QGPSLOC1_SENT, kTxTimeoutMs);
  HAL_Delay(kPositionPauseMs);

  if (!find_ok_in_string()) {
    eg21.GPS_Loaction_Receviced_Status = 2;
    memset(eg21.Latitude_array, '-', kDashedChars);
    memset(eg21.Longitude_array, '-', kDashedChars);
  } else {
    eg21.GPS_Loaction_Receviced_Status = 1;
    size_t end = eg21_stored_bytes();
    size_t anchor = eg21_find_anchor("LOC:");
    size_t label = anchor == kEg21NoAnchor ? end : anchor + 3;  // the colon
    size_t first_comma = label;
    while (first_comma < end && eg21_byte_at(first_comma) != ',') ++first_comma;
    if (label < end && first_comma < end) {
      memset(eg21.Latitude_array, '0', kCoordinateChars);
      memset(eg21.Longitude_array, '0', kCoordinateChars);
      size_t second_comma = copy_field(eg21.Latitude_array, first_comma + 1, end);
      if (second_comma < end) copy_field(eg21.Longitude_array, second_comma + 1, end);
    }
  }
  memcpy(GPS.Latitude, eg21.Latitude_array, sizeof(GPS.Latitude));
  memcpy(GPS.Longitude, eg21.Longitude_array, sizeof(GPS.Longitude));
  Clear_all_eg21_data();
}

void Get_Current_Date_time_from_modem(void) {
  eg21_write(CMD_CCLK, kTxTimeoutMs);
  eg21_wait_for_frame();
  eg21.Timeout_start_flag = 0;

  size_t i = eg21_find_anchor("CCLK:", 0, kClockAnchorWindow);
  if (i != kEg21NoAnchor) {
    for (size_t k = 0; k < 8; ++k) {
      eg21.Date_array[k] = eg21_byte_at(i + 7 + k);
      eg21.Time_array[k] = eg21_byte_at(i + 16 + k);
    }
  }
  Clear_all_eg21_data();
}
