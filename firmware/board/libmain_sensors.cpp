// Sensor entry points of the board library.
#include "Board_Functions.h"
#include "variables.h"
#include "veml6030.h"

veml6030 veml;

void ALS_Start(void) { init_start_interrupt_mode_velm(&veml); }

void ReadALS(void) {
  SensorALS.als = veml6030_read_als(&veml);
  SensorALS.white = veml6030_read_white(&veml);
}
