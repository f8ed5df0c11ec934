// Values of the program beside its measurement loop.
#pragma once

#include <stdint.h>

extern uint16_t TOF_Distance;
extern uint8_t GPS_Status;
extern uint8_t publish_status;
extern uint8_t temp_val;
extern double valUE1;
