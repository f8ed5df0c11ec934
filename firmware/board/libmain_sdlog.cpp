// The SD data log: "TData.csv" in the card's root, one fixed-width record
// per measurement cycle. Every value takes exactly its field's byte count
// (shorter texts padded with spaces; decimals that do not fit are cut), so
// a record's position follows from its number. A number whose whole part
// does not fit is written as the largest value that does ("9999", "-9999"):
// cutting its digits would log a different number. The telemetry carries
// the full value.
#include <stdio.h>
#include <string.h>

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

// Set when a write of the current append did not take all its bytes (a
// full card refuses them without a disk error).
bool write_failed;

// Writes `len` bytes and counts them into the record length.
void put(const void* data, UINT len) {
  if (f_write(&fil, data, len, &bw) != FR_OK || bw != len) write_failed = true;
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

}  // namespace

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
    f_lseek(&fil, fil.fsize);
    write_failed = false;
    write_record();
    // A record counts once it is on the card; a failed write or sync leaves
    // the count alone and the length at 0, as a failed open does.
    if (f_sync(&fil) == FR_OK && !write_failed) {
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
