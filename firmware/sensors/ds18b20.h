// DS18B20 probe thermometer, alone on a 1-Wire line at PC0, driven by
// bit-banging the pin: pulled low as a push-pull output driven low, released
// as an input with pull-up, so the line is never driven high.
#pragma once

#include <stdint.h>

#include "hal.h"

// 1-Wire commands of the DS18B20.
constexpr uint8_t DS18B20_CMD_SKIP_ROM = 0xCC;
constexpr uint8_t DS18B20_CMD_CONVERT_T = 0x44;
constexpr uint8_t DS18B20_CMD_READ_SCRATCHPAD = 0xBE;

void Set_Pin_Output(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void Set_Pin_Input(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

// Reset pulse and presence detection: 1 when a device answered, 255 when
// none did (or the line stays low: a short is no answer).
uint8_t DS18B20_Start(void);
// One byte, least significant bit first.
void DS18B20_Write(uint8_t data);
uint8_t DS18B20_Read(void);

// One complete temperature reading into SensorDS18b20. Temperature changes
// only for a reading the probe confirmed: both resets answered, the
// conversion seen to finish and the scratchpad's CRC right.
void ReadDS18b20(void);
