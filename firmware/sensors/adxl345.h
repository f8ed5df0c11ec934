// ADXL345 accelerometer on I2C1: detection and set-up only; the board never
// reads its data.
#pragma once

#include <stdint.h>

// 8-bit bus address (0x1D shifted left).
constexpr uint16_t adxl_address = 0x1D << 1;

extern uint8_t chipid;

void adxl_write(uint8_t reg, uint8_t value);
void adxl_read_address(uint8_t reg);
void adxl_init(void);
