// The board's time-of-flight distance sensor (VL53L0X on I2C2, shutdown pin
// XSHUT PC9, interrupt TOF_INT PC7).
#pragma once

#include <stdint.h>

#include "vl53l0x/vl53l0x_driver.h"

extern VL53L0X myTOFsensor;

void Init_TOF_Sensor(void);
uint16_t ReadTOF(void);
