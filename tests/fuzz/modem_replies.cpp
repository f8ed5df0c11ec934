// The modem reply parsers fed replies made of the input: start-up identity
// and signal, network clock, position, MQTT set-up and open/connect reports,
// and the publish prompt. Each command line the firmware finishes gets the
// next reply, stored byte by byte through the UART receive step and closed as
// a frame by the 1 ms tick, as on the board. Oracles: the calendar is set
// only to a real day of 2020-2079 and a real time of day, and the telemetry
// document built from what the modem said passes a strict JSON parser.
//
// Input: replies, each a 2-byte little-endian length (at most 700) and its
// bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "Board_Functions.h"
#include "cJSON.h"
#include "eg21_functions.h"
#include "eg21_publish.h"
#include "serial_link.h"
#include "variables.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  abort();
}

const uint8_t* input;
size_t input_left;
uint32_t tick;
uint8_t rx_byte;
RTC_TimeTypeDef rtc_time_now;
RTC_DateTypeDef rtc_date_now;

uint8_t from_bcd(uint8_t v) { return static_cast<uint8_t>((v >> 4) * 10 + (v & 0x0F)); }

// The next reply of the input, through the receive step and the frame tick.
void deliver_reply() {
  if (input_left < 2) return;
  size_t length = (input[0] | input[1] << 8) % 701;
  input += 2;
  input_left -= 2;
  if (length > input_left) length = input_left;
  for (size_t i = 0; i < length; ++i) {
    rx_byte = input[i];
    serial_receive_step(eg21, &huart1);
  }
  input += length;
  input_left -= length;
  for (int t = 0; t <= kSerialFrameGapTicks + 1; ++t) serial_frame_tick(eg21);
}

}  // namespace

// ---- What the board around the parsers provides ----------------------------
// The register blocks are the host build's own (sim/hal/register_blocks.cpp);
// their accesses end here.
uint32_t hal_host_reg_read(uint32_t address, unsigned) {
  if (address == hal_block_USART1.ISR.address) return USART_ISR_RXNE;
  if (address == hal_block_USART1.RDR.address) return rx_byte;
  return 0;
}
void hal_host_reg_write(uint32_t, uint32_t, unsigned) {}

UART_HandleTypeDef huart1 = {USART1};
// The program's enable flags, every member of the document present.
uint8_t ALS_ENABLE = 1, BME_ENABLE = 1, DS18B20_ENABLE = 1, MLX_ENABLE = 1, TOF_ENABLE = 1;
uint8_t ADXL345_ENABLE = 1, ADXL375_ENABLE = 1;
RTC_HandleTypeDef hrtc;

void Error_Handler(void) { fail("Error_Handler"); }
void hal_wait_hint(void) { ++tick; }
uint32_t HAL_GetTick(void) { return tick; }
void HAL_Delay(uint32_t ms) { tick += ms + 1; }
void delayms_delay(uint32_t ms) { tick += ms + 1; }
void HAL_GPIO_WritePin(GPIO_TypeDef*, uint16_t, GPIO_PinState) {}
void HAL_UART_IRQHandler(UART_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef*, const uint8_t* data, uint16_t size, uint32_t) {
  // A finished command line gets its reply.
  if (size && (data[size - 1] == '\n' || data[size - 1] == '\r')) deliver_reply();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef*, RTC_TimeTypeDef* t, uint32_t format) {
  if (format != RTC_FORMAT_BCD) fail("time not in BCD");
  if (from_bcd(t->Hours) > 23 || from_bcd(t->Minutes) > 59 || from_bcd(t->Seconds) > 59) fail("impossible time set");
  rtc_time_now = *t;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef*, RTC_DateTypeDef* d, uint32_t format) {
  if (format != RTC_FORMAT_BCD) fail("date not in BCD");
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = from_bcd(d->Year), month = from_bcd(d->Month), day = from_bcd(d->Date);
  if (year < 20 || year > 79 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && year % 4 == 0))
    fail("impossible or implausible date set: " + std::to_string(year) + "-" + std::to_string(month) + "-" +
         std::to_string(day));
  rtc_date_now = *d;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef*, RTC_TimeTypeDef* t, uint32_t) {
  *t = rtc_time_now;
  t->Hours = from_bcd(t->Hours), t->Minutes = from_bcd(t->Minutes), t->Seconds = from_bcd(t->Seconds);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef*, RTC_DateTypeDef* d, uint32_t) {
  *d = rtc_date_now;
  d->Year = from_bcd(d->Year), d->Month = from_bcd(d->Month), d->Date = from_bcd(d->Date);
  return HAL_OK;
}

// ---- The target --------------------------------------------------------------
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input = data;
  input_left = size;
  memset(const_cast<EG21_t*>(&eg21), 0, sizeof eg21);
  rtc_time_now = {0x12, 0x00, 0x00};
  rtc_date_now = {RTC_WEEKDAY_MONDAY, 0x01, 0x01, 0x24};

  EG21_Init();
  UPDATE_DATE_TIME();
  eg21.GPS_Start_Status = 1;
  Read_GPS();
  Init_Modem_for_mqtt_Connection();
  connect_to_mqtt_server(1);

  get_time();
  cJSON* doc = Create_Telemetry_Document();
  if (!doc) fail("no document");
  char* text = cJSON_Print(doc);
  cJSON_Delete(doc);
  if (!text) fail("no text");
  std::string printed = text;
  global_hooks.deallocate(text);
  if (!nlohmann::json::accept(printed)) fail("document a strict parser refuses:\n" + printed);
  // MODEM_FUZZ_VERBOSE=1 shows what a reproducer made of the replies.
  if (getenv("MODEM_FUZZ_VERBOSE"))
    fprintf(stderr, "session %d\n%s\n", eg21.MQTT_Server_Connection_Status, printed.c_str());

  MODEM_DATA_PUBLISH();
  return 0;
}
