// ADXL375 shock accelerometer on I2C1: detection, single-shock set-up and
// the three axes in g.
#pragma once

#include <stdint.h>

// 8-bit bus address (0x53 shifted left).
constexpr uint16_t adxl375_address = 0x53 << 1;

constexpr int ADXL375_XYZ_READ_SCALE_FACTOR = 49;  // mg per data count
constexpr int ADXL375_THRESH_SHOCK_SCALE = 780;    // mg per threshold count
constexpr int ADXL375_SHOCK_DUR_SCALE = 625;       // us per duration count
constexpr int ADXL375_SHOCK_LATENCY_SCALE = 125;   // 1.25 ms per latency count

extern uint8_t data_rec375[6];
extern uint8_t chipid375;

void adxl375_write(uint8_t reg, uint8_t value);
void adxl375_write_reg(uint8_t reg, uint8_t value, uint8_t length);
void adxl375_read_values(uint8_t reg);
void adxl375_read_address(uint8_t reg);
void InitADXL375(void);
void adxl375_init_with_interrupt(void);
void ReadADXL375(void);
