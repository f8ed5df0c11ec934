// Our own driver for the VL53L0X time-of-flight sensor: bring-up with the
// reference calibrations, the signal-rate limit, VCSEL pulse periods, the
// measurement timing budget, continuous ranging and the range read. Every
// bus transfer goes through the blocking HAL to the record's address, and
// every wait is bounded by `io_timeout` against the HAL millisecond tick.
#pragma once

#include <stdint.h>

#include "hal.h"

struct VL53L0X {
  uint8_t last_status;  // HAL status of the last bus transfer
  bool io_2v8;          // chip I/O at 2.8 V
  uint8_t address;      // 8-bit bus address
  uint32_t io_timeout;  // ms, every wait of the driver
  bool did_timeout;     // a wait ran out (stays set)
  uint32_t timeout_start_ms;
  uint8_t stop_variable;
  uint32_t measurement_timing_budget_us;
};

enum vcselPeriodType { VcselPeriodPreRange, VcselPeriodFinalRange };

// The bus the driver talks on; the board sets it before the first call.
extern I2C_HandleTypeDef* VL53L0X_i2c;

bool VL53L0X_init(VL53L0X* dev);
bool VL53L0X_setSignalRateLimit(VL53L0X* dev, float limit_mcps);
float VL53L0X_getSignalRateLimit(VL53L0X* dev);
bool VL53L0X_setVcselPulsePeriod(VL53L0X* dev, vcselPeriodType type, uint8_t period_pclks);
uint8_t VL53L0X_getVcselPulsePeriod(VL53L0X* dev, vcselPeriodType type);
bool VL53L0X_setMeasurementTimingBudget(VL53L0X* dev, uint32_t budget_us);
uint32_t VL53L0X_getMeasurementTimingBudget(VL53L0X* dev);
void VL53L0X_startContinuous(VL53L0X* dev, uint32_t period_ms);
void VL53L0X_stopContinuous(VL53L0X* dev);
uint16_t VL53L0X_readRangeContinuousMillimeters(VL53L0X* dev);
bool VL53L0X_timeoutOccurred(VL53L0X* dev);

// Register access: 8-bit index, 16- and 32-bit values most significant byte
// first. A failed read yields 0; the status lands in `last_status`.
void VL53L0X_writeReg(VL53L0X* dev, uint8_t reg, uint8_t value);
void VL53L0X_writeReg16Bit(VL53L0X* dev, uint8_t reg, uint16_t value);
void VL53L0X_writeReg32Bit(VL53L0X* dev, uint8_t reg, uint32_t value);
uint8_t VL53L0X_readReg(VL53L0X* dev, uint8_t reg);
uint16_t VL53L0X_readReg16Bit(VL53L0X* dev, uint8_t reg);
