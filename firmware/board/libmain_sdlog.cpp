// The SD data log: "TData.csv" in the card's root, one fixed-width record
// per measurement cycle. Every value takes exactly its field's byte count
// (shorter texts padded with spaces; decimals that do not fit are cut), so
// a record's position follows from its number. A number whose whole part
// does not fit is written as the largest value that does ("9999", "-9999"):
// cutting its digits would log a different number. The telemetry carries
// the full value.
#include <stdio.h>
#include <string.h>

#include "Board_Config.h"
#include "Board_Functions.h"
#include "eg21_functions.h"
#include "number_format.h"
#include "variables.h"

namespace {

constexpr const char* kLogName = "TData.csv";

// Field widths in bytes.
constexpr UINT kImeiBytes = 15;
constexpr UINT kDateTimeBytes = 19;
constexpr UINT kBatteryBytes = 3;
constexpr UINT kPositionBytes = 10;
constexpr UINT kFloatBytes = 5;
constexpr UINT kCountBytes = 4;

// Set when a write of the current append did not take all its bytes, and
// when the reason was a full card.
bool write_failed;
bool card_full;

// Writes `len` bytes and counts them into the record length.
void put(const void* data, UINT len) {
  FRESULT res = f_write(&fil, data, len, &bw);
  if (res != FR_OK || bw != len) write_failed = true;
  if (res == FR_DENIED) card_full = true;
  SDCard_rec_length = static_cast<uint16_t>(SDCard_rec_length + len);
}

// `text` in exactly `width` bytes: cut when longer; when shorter, numbers
// are right-aligned and texts left-aligned.
void put_field(const char* text, UINT width, bool right_align) {
  char field[24];
  UINT n = 0;
  while (n < width && text[n] != '\0') ++n;  // strnlen is not in the chip's C library
  memset(field, ' ', width);
  memcpy(field + (right_align ? width - n : 0), text, n);
  put(field, width);
}

// Number texts that fill a `width`-byte field: all nines, with a leading
// minus for the negative limit.
void saturated(char* text, UINT width, bool negative) {
  UINT i = 0;
  if (negative) text[i++] = '-';
  while (i < width) text[i++] = '9';
  text[i] = '\0';
}

// "," and a value formatted "%.2f" in its five bytes.
void put_float(float value) {
  char text[48];
  format_fixed(text, sizeof text, static_cast<double>(value), 2);
  UINT whole = 0;
  while (text[whole] != '\0' && text[whole] != '.') ++whole;
  if (whole > kFloatBytes) saturated(text, kFloatBytes, text[0] == '-');
  put(",", 1);
  put_field(text, kFloatBytes, true);
}

// "," and a count formatted "%4d" in its four bytes.
void put_count(unsigned value) {
  char text[12];
  if (value > 9999) {
    saturated(text, kCountBytes, false);
  } else {
    snprintf(text, sizeof text, "%4d", static_cast<int>(value));
  }
  put(",", 1);
  put_field(text, kCountBytes, true);
}

void write_record(void) {
  // An IMEI never read (all NUL) would put NUL bytes into the text file; a
  // placeholder of the same width keeps the record's columns.
  if (eg21_imei_valid()) put(eg21.IMEI_Number, kImeiBytes);
  else put("---------------", kImeiBytes);
  put(",", 1);

  char text[40];
  snprintf(text, sizeof text, "%s,%s", rtc_date, rtc_time);
  put_field(text, kDateTimeBytes, false);
  put(",", 1);

  format_fixed(Batt_volt, sizeof Batt_volt, static_cast<double>(rtc.Battery_voltage), 1);
  put_field(Batt_volt, kBatteryBytes, true);
  put(",", 1);

  // Without the GNSS engine the position is a blank of its width, so every
  // record has the header's columns and the same length. A position text
  // ends at its first NUL (never read) and is padded.
  bool position = eg21.GPS_Start_Status == 1;
  put_field(position ? reinterpret_cast<const char*>(eg21.Latitude_array) : "", kPositionBytes, false);
  put(",", 1);
  put_field(position ? reinterpret_cast<const char*>(eg21.Longitude_array) : "", kPositionBytes, false);
  for (const SensorColumn& c : kSensorColumns) {
    if (!column_enabled(c)) continue;
    if (c.real) {
      put_float(*c.real);
    } else {
      put_count(*c.count);
    }
  }
  put("\r\n", 2);
}

// Adds `text` to the header being built; counts it even when it does not fit.
void header_part(char* out, UINT size, UINT& len, const char* text) {
  UINT n = static_cast<UINT>(strlen(text));
  if (len + n < size) memcpy(out + len, text, n);
  len += n;
}

// The header's text, in the order of the record's columns.
UINT header_text(char* out, UINT size) {
  UINT len = 0;
  header_part(out, size, len, "IMEI,DATE,TIME,VBAT,LAT,LONG,");
  for (const SensorColumn& c : kSensorColumns) {
    if (!column_enabled(c)) continue;
    header_part(out, size, len, c.name);
    header_part(out, size, len, ",");
  }
  header_part(out, size, len, "\r\n");
  return len;
}

// One record at the file position, synced: true when all of it is on the card.
bool append_record(void) {
  SDCard_rec_length = 0;
  write_failed = false;
  card_full = false;
  write_record();
  return f_sync(&fil) == FR_OK && !write_failed;
}

// Earlier runs' logs, numbered in the order they were kept.
constexpr unsigned kMaxKeptLog = 999;

void kept_log_name(char (&name)[13], unsigned n) {
  memcpy(name, "TData000.csv", sizeof name);
  for (int i = 7; i >= 5; --i, n /= 10) name[i] = static_cast<char>('0' + n % 10);
}

bool kept_log_exists(unsigned n) {
  char name[13];
  kept_log_name(name, n);
  if (f_open(&fil, name, FA_READ) != FR_OK) return false;
  f_close(&fil);
  return true;
}

}  // namespace

// Set once no kept log is left to delete, so a card that stays full is not
// searched again at every append; a start that keeps a log clears it.
static bool no_kept_logs;

uint8_t Delete_Oldest_Kept_Log(void) {
  if (no_kept_logs) return 0;
  for (unsigned n = 1; n <= kMaxKeptLog; ++n) {
    if (!kept_log_exists(n)) continue;
    char name[13];
    kept_log_name(name, n);
    return f_unlink(name) == FR_OK ? 1 : 0;
  }
  no_kept_logs = true;
  return 0;
}

uint8_t Keep_Previous_Log(void) {
  if (f_open(&fil, kLogName, FA_READ) != FR_OK) return 0;
  f_close(&fil);
  unsigned lowest = 0, highest = 0;
  for (unsigned n = 1; n <= kMaxKeptLog; ++n) {
    if (!kept_log_exists(n)) continue;
    if (lowest == 0) lowest = n;
    highest = n;
  }
  char from[13], to[13];
  if (highest == kMaxKeptLog) {
    // The numbers are used up: the oldest goes and the others move down to
    // 001 on, keeping their order.
    kept_log_name(from, lowest);
    f_unlink(from);
    highest = 0;
    for (unsigned n = lowest + 1; n <= kMaxKeptLog; ++n) {
      if (!kept_log_exists(n)) continue;
      ++highest;
      kept_log_name(from, n);
      kept_log_name(to, highest);
      if (n != highest && f_rename(from, to) != FR_OK) return 0;
    }
  }
  kept_log_name(to, highest + 1);
  if (f_rename(kLogName, to) != FR_OK) return 0;
  no_kept_logs = false;
  return 1;
}

uint16_t Write_SD_Header(FIL* fp) {
  char text[160];
  UINT len = header_text(text, sizeof text);
  f_write(fp, text, len, &bw);
  return static_cast<uint16_t>(len);
}

FRESULT mount_SD_card(void) {
  fresult = f_mount(&fs, "D", 0);
  return fresult;
}

FRESULT open_append(FIL* fp, const char* path) {
  FRESULT res = f_open(fp, path, FA_WRITE | FA_OPEN_ALWAYS);
  if (res != FR_OK) return res;
  res = f_lseek(fp, fp->fsize);
  if (res != FR_OK) f_close(fp);
  return res;
}

uint16_t UpdateSDcard(void) {
  SDCard_rec_length = 0;
  FRESULT res = f_open(&fil, kLogName, FA_READ | FA_WRITE);
  if (res == FR_NO_FILE) {
    f_open(&fil, kLogName, FA_READ | FA_WRITE | FA_CREATE_ALWAYS);
    res = f_lseek(&fil, 0);
    if (res == FR_OK) Write_SD_Header(&fil);
    SDCard_Records = 0;
  }
  if (res == FR_OK) {
    FSIZE_t start = fil.fsize;
    f_lseek(&fil, start);
    bool done = append_record();
#if SD_KEEP_OLD_LOGS
    // A full card makes room by deleting the oldest kept log; the record
    // then goes again over what of it was written.
    if (!done && card_full) {
      f_close(&fil);
      if (Delete_Oldest_Kept_Log() && f_open(&fil, kLogName, FA_READ | FA_WRITE) == FR_OK) {
        f_lseek(&fil, start);
        done = append_record();
      }
    }
#endif
    // A record counts once it is on the card; a failed write or sync leaves
    // the count alone and the length at 0, as a failed open does.
    if (done) {
      ++SDCard_Records;
    } else {
      SDCard_rec_length = 0;
    }
  }
  f_close(&fil);
  return SDCard_Records;
}

void ReadSDCard(uint16_t record_number) {
  // Records follow the header; record 0 is the first one after it.
  char header[160];
  location_val = header_text(header, sizeof header) + static_cast<uint32_t>(record_number) * SDCard_rec_length;
  UINT len = SDCard_rec_length;
  if (len > sizeof sd_Card_Array) len = sizeof sd_Card_Array;
  if (f_open(&fil, kLogName, FA_READ | FA_WRITE) == FR_OK) {
    f_lseek(&fil, location_val);
    f_read(&fil, sd_Card_Array, len, &br);
    f_close(&fil);
  }
}

uint8_t ClearSDcard(void) { return f_unlink(kLogName) == FR_OK ? 1 : 0; }
