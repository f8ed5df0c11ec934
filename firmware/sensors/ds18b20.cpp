// DS18B20 on 1-Wire by bit-banging PC0, timed by the TIM1 microsecond wait.
// Slot times keep inside the DS18B20's limits with the cost of the pin
// switching on top: a slot lasts at least 60 us plus 1 us of recovery, a 0
// holds the line low 60-120 us, a 1 and a read slot's start 1-15 us, and a
// read is sampled well inside the 15 us the probe's data stays valid.
#include "ds18b20.h"

#include <stddef.h>

#include "lcd4bit.h"
#include "main.h"
#include "variables.h"

namespace {

constexpr uint32_t kResetLowUs = 480;
// A probe answers 15-60 us after the release with a low of 60-240 us
// (DS18B20 datasheet, tPDHIGH and tPDLOW): the line is watched from the
// earliest start for a low through the 480 us the master leaves the line
// to the probes, rather than sampled once in the 60-75 us where a pulse is
// certain, so an interrupt shorter than the shortest pulse cannot hide it.
constexpr uint32_t kPresenceEarliestUs = 15;
constexpr uint32_t kResetReceiveUs = 480;
constexpr uint32_t kShortLowUs = 1;   // a 1, or the start of a read slot
constexpr uint32_t kZeroLowUs = 60;
constexpr uint32_t kSlotRestUs = 60;  // after a short low: the slot and its recovery
constexpr uint32_t kRecoveryUs = 2;   // after a 0

// The conversion takes up to 750 ms at the probe's power-on resolution of 12
// bits; read slots return 0 until it is done.
constexpr uint32_t kConversionLimitMs = 800;
constexpr uint32_t kConversionPollMs = 10;

constexpr size_t kScratchpadBytes = 9;  // eight data bytes and their CRC

void pull_low(void) {
  Set_Pin_Output(DS_PIN_GPIO_Port, DS_PIN_Pin);
  HAL_GPIO_WritePin(DS_PIN_GPIO_Port, DS_PIN_Pin, GPIO_PIN_RESET);
}

void release(void) { Set_Pin_Input(DS_PIN_GPIO_Port, DS_PIN_Pin); }

bool line_high(void) { return HAL_GPIO_ReadPin(DS_PIN_GPIO_Port, DS_PIN_Pin) == GPIO_PIN_SET; }

// Inside a slot the pin changes direction by its mode bits alone: a full
// pin set-up on the chip takes several microseconds each way, which pushes
// the low time of a 1 past the probe's 15 us. The reset leaves the pin an
// input with its pull-up and its output latch low, so output means low.
constexpr uint32_t kPinMode = 3u << (2 * __builtin_ctz(DS_PIN_Pin));
constexpr uint32_t kPinOutput = 1u << (2 * __builtin_ctz(DS_PIN_Pin));

void slot_low(void) { WRITE_REG(DS_PIN_GPIO_Port->MODER, (READ_REG(DS_PIN_GPIO_Port->MODER) & ~kPinMode) | kPinOutput); }

void slot_release(void) { WRITE_REG(DS_PIN_GPIO_Port->MODER, READ_REG(DS_PIN_GPIO_Port->MODER) & ~kPinMode); }

// The short low of a 1 and of a read slot must end, and a read slot's
// sample be taken, within the 15 us after the slot's falling edge: an
// interrupt there would stretch them. Only these few microseconds run with
// interrupts masked; the long lows and the rests between slots tolerate a
// handler. The driver runs in thread mode with interrupts enabled.
void write_bit(bool one) {
  if (one) {
    __disable_irq();
    slot_low();
    delay(kShortLowUs);
    slot_release();
    __enable_irq();
    delay(kSlotRestUs);
  } else {
    slot_low();
    delay(kZeroLowUs);
    slot_release();
    delay(kRecoveryUs);
  }
}

bool read_bit(void) {
  __disable_irq();
  slot_low();
  delay(kShortLowUs);
  slot_release();
  bool one = line_high();
  __enable_irq();
  delay(kSlotRestUs);
  return one;
}

// A probe on its own supply answers read slots with 0 while it converts and
// 1 once done. The first slot follows the command long before the shortest
// conversion ends, so a 1 there means no conversion was started (a damaged
// command, a probe without supply) and the scratchpad holds an old value.
bool wait_conversion(void) {
  if (read_bit()) return false;
  uint32_t start = HAL_GetTick();
  for (;;) {
    HAL_Delay(kConversionPollMs - 1);  // waits one tick more than asked
    if (read_bit()) return true;
    if (HAL_GetTick() - start >= kConversionLimitMs) return false;
  }
}

// The 1-Wire CRC: x^8 + x^5 + x^4 + 1, bits least significant first.
uint8_t crc8(const uint8_t* data, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    for (int bit = 0; bit < 8; ++bit) {
      bool mix = (crc ^ b) & 1u;
      crc = static_cast<uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
      b = static_cast<uint8_t>(b >> 1);
    }
  }
  return crc;
}

}  // namespace

void Set_Pin_Output(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  GPIO_InitTypeDef init = {};
  init.Pin = GPIO_Pin;
  init.Mode = GPIO_MODE_OUTPUT_PP;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOx, &init);
}

void Set_Pin_Input(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  GPIO_InitTypeDef init = {};
  init.Pin = GPIO_Pin;
  init.Mode = GPIO_MODE_INPUT;
  init.Pull = GPIO_PULLUP;
  init.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOx, &init);
}

uint8_t DS18B20_Start(void) {
  pull_low();
  delay(kResetLowUs);
  // The presence watch is timed from this edge. A full pin set-up goes on
  // for about 5 us on the chip after the mode change, which would eat into
  // the watch. The board's pull-up raises the line.
  slot_release();
  delay(kPresenceEarliestUs);
  uint32_t waited = delay_while_high(kResetReceiveUs - kPresenceEarliestUs, DS_PIN_GPIO_Port, DS_PIN_Pin);
  bool presence = waited < kResetReceiveUs - kPresenceEarliestUs;
  if (presence) delay(kResetReceiveUs - kPresenceEarliestUs - waited);
  // Every presence pulse has ended by now; a line still low is shorted.
  return presence && line_high() ? 1 : 255;
}

void DS18B20_Write(uint8_t data) {
  Set_Pin_Output(DS_PIN_GPIO_Port, DS_PIN_Pin);
  for (int bit = 0; bit < 8; ++bit) write_bit((data >> bit) & 1u);
}

uint8_t DS18B20_Read(void) {
  release();
  uint8_t value = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (read_bit()) value = static_cast<uint8_t>(value | (1u << bit));
  return value;
}

void ReadDS18b20(void) {
  bool answered = DS18B20_Start() == 1;
  HAL_Delay(1);
  DS18B20_Write(DS18B20_CMD_SKIP_ROM);
  DS18B20_Write(DS18B20_CMD_CONVERT_T);
  // Until its first conversion ends the probe holds its power-on 85 C, and
  // later the previous result: read only once this one is done.
  bool converted = answered && wait_conversion();

  answered = DS18B20_Start() == 1 && answered;
  HAL_Delay(1);
  DS18B20_Write(DS18B20_CMD_SKIP_ROM);
  DS18B20_Write(DS18B20_CMD_READ_SCRATCHPAD);
  uint8_t scratchpad[kScratchpadBytes];
  for (uint8_t& b : scratchpad) b = DS18B20_Read();

  SensorDS18b20.Temp_low_byte = scratchpad[0];
  SensorDS18b20.Temp_high_byte = scratchpad[1];
  SensorDS18b20.soft_temp = static_cast<uint16_t>(SensorDS18b20.Temp_high_byte * 256u + SensorDS18b20.Temp_low_byte);
  SensorDS18b20.sign_temp = static_cast<uint16_t>(SensorDS18b20.soft_temp & 0xFF00u);
  // An empty line reads all ones, which fails the CRC; a missed conversion
  // or a damaged transfer keeps the last value as well. 0xFFFF with a valid
  // CRC is -0.0625 C.
  if (!converted || !answered || crc8(scratchpad, kScratchpadBytes - 1) != scratchpad[kScratchpadBytes - 1]) return;
  SensorDS18b20.Temperature = static_cast<float>(static_cast<int16_t>(SensorDS18b20.soft_temp) * 0.0625);
}
