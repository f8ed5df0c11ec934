// The calendar clock: set from the modem's network time, read into the date
// and time texts of the telemetry document and the log.
#include <stdio.h>

#include "Board_Functions.h"
#include "eg21_functions.h"
#include "variables.h"

namespace {

bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

uint8_t bcd(uint8_t first, uint8_t second) { return static_cast<uint8_t>((first - '0') * 16 + (second - '0')); }
uint8_t bcd(const char* text) { return bcd(static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[1])); }

// Two-digit fields at 0, 3 and 6 of an "aa?bb?cc" text, each within its range.
bool fields_hold(const uint8_t* text, uint8_t lo0, uint8_t hi0, uint8_t lo1, uint8_t hi1, uint8_t lo2, uint8_t hi2) {
  const uint8_t lo[3] = {lo0, lo1, lo2};
  const uint8_t hi[3] = {hi0, hi1, hi2};
  for (int f = 0; f < 3; ++f) {
    uint8_t a = text[3 * f], b = text[3 * f + 1];
    if (!digit(a) || !digit(b)) return false;
    int v = (a - '0') * 10 + (b - '0');
    if (v < lo[f] || v > hi[f]) return false;
  }
  return true;
}

// The clock reply's date "yy/MM/dd" names a real day of a plausible year.
// A module without network time answers with its own epoch (year 80), which
// the calendar would take as 2080.
bool plausible_date(const uint8_t* text) {
  constexpr int kFirstYear = 20, kLastYear = 79;  // 2020 to 2079
  if (!fields_hold(text, kFirstYear, kLastYear, 1, 12, 1, 31)) return false;
  int year = (text[0] - '0') * 10 + (text[1] - '0');
  int month = (text[3] - '0') * 10 + (text[4] - '0');
  int day = (text[6] - '0') * 10 + (text[7] - '0');
  static const uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  return !(month == 2 && day == 29 && year % 4 != 0);  // every fourth year of 2000-2099 is a leap year
}

}  // namespace

void set_date_time(void) {
  // Without a parsed clock reply the texts hold no digits; the calendar then
  // keeps running rather than taking values that are not a time. Neither is
  // an impossible date nor the module's own epoch taken.
  if (!fields_hold(eg21.Time_array, 0, 23, 0, 59, 0, 59)) return;
  if (!plausible_date(eg21.Date_array)) return;

  RTC_TimeTypeDef time = {};
  time.Hours = bcd(eg21.Time_array[0], eg21.Time_array[1]);
  time.Minutes = bcd(eg21.Time_array[3], eg21.Time_array[4]);
  time.Seconds = bcd(eg21.Time_array[6], eg21.Time_array[7]);
  time.DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
  time.StoreOperation = RTC_STOREOPERATION_RESET;
  if (HAL_RTC_SetTime(&hrtc, &time, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();

  RTC_DateTypeDef date = {};
  date.WeekDay = RTC_WEEKDAY_WEDNESDAY;
  date.Month = bcd(eg21.Date_array[3], eg21.Date_array[4]);
  date.Date = bcd(eg21.Date_array[6], eg21.Date_array[7]);
  date.Year = bcd(eg21.Date_array[0], eg21.Date_array[1]);
  if (HAL_RTC_SetDate(&hrtc, &date, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();
}

void get_time(void) {
  RTC_TimeTypeDef time = {};
  RTC_DateTypeDef date = {};
  HAL_RTC_GetTime(&hrtc, &time, RTC_FORMAT_BIN);
  HAL_RTC_GetDate(&hrtc, &date, RTC_FORMAT_BIN);

  // The calendar registers hold at most two digits per field.
  snprintf(rtc_time, sizeof(rtc_time), "%02d:%02d:%02d", time.Hours % 100, time.Minutes % 100, time.Seconds % 100);
  snprintf(rtc_date, sizeof(rtc_date), "%02d-%02d-%2d", date.Date % 100, date.Month % 100, date.Year % 100 + 2000);

  rtc.Current_hour = bcd(&rtc_time[0]);
  rtc.Current_mins = bcd(&rtc_time[3]);
  rtc.current_date = bcd(&rtc_date[0]);
}

uint8_t UPDATE_DATE_TIME(void) {
  Get_Current_Date_time_from_modem();
  set_date_time();
  return 0;
}
