// Bring-up with the board's settings and the per-cycle distance read.
#include "VL53L0X.h"

#include "main.h"
#include "variables.h"

VL53L0X myTOFsensor = {
    0,          // last_status
    true,       // io_2v8
    0x29 << 1,  // address
    500,        // io_timeout, ms
    false,      // did_timeout
    0,          // timeout_start_ms
    0,          // stop_variable
    0,          // measurement_timing_budget_us
};

void Init_TOF_Sensor(void) {
  VL53L0X_i2c = &hi2c2;
  tof.Init_status = VL53L0X_init(&myTOFsensor) ? 1 : 0;
  if (!tof.Init_status) return;
  VL53L0X_setSignalRateLimit(&myTOFsensor, 0.25f);
  VL53L0X_setVcselPulsePeriod(&myTOFsensor, VcselPeriodPreRange, 14);
  VL53L0X_setVcselPulsePeriod(&myTOFsensor, VcselPeriodFinalRange, 10);
  VL53L0X_setMeasurementTimingBudget(&myTOFsensor, 250000);
  // Timed ranging; a period shorter than the budget means one measurement
  // straight after the other.
  VL53L0X_startContinuous(&myTOFsensor, 20);
}

uint16_t ReadTOF(void) {
  VL53L0X_i2c = &hi2c2;
  tof.Read_tof_flag = 0;
  uint16_t d = VL53L0X_readRangeContinuousMillimeters(&myTOFsensor);
  tof.distance_value = d;
  return d;
}
