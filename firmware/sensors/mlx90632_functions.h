// Infrared thermometer (MLX90632) on I2C2: calibration constants at start,
// object and ambient temperature into SensorMLX every cycle.
#pragma once

#include <stdint.h>

#include "mlx90632/mlx90632.h"

#define CHIP_ADDRESS (0x3A << 1)

// Calibration constants; the values below serve until the chip's are read.
extern int32_t PR, PG, PO, PT, Ea, Eb, Fa, Fb, Ga;
extern int16_t Gb, Ha, Hb, Ka;

extern int16_t ambient_new_raw, ambient_old_raw, object_new_raw, object_old_raw;
extern double pre_ambient, pre_object, ambient, object;

void Mlx90632_init_function(void);
void ReadMLX(void);
uint8_t MLX_Restart(void);
