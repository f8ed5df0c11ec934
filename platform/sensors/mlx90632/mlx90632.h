// MLX90632 infrared thermometer library: measurement start and new-data
// wait, raw reads, and the ambient and object temperature calculation of
// the chip's datasheet (calibration constants from its EEPROM, emissivity,
// the object temperature's fixed-point iteration). The board supplies the
// bus callbacks and the wait declared at the end.
#pragma once

#include <stdint.h>

// Results: 0 success, negative failure.
#define MLX90632_E_TIMEOUT (-110)
#define MLX90632_E_VERSION (-93)

// Register and EEPROM map (16-bit addresses of 16-bit words).
#define MLX90632_EE_VERSION 0x240B
#define MLX90632_EE_P_R 0x240C
#define MLX90632_EE_P_G 0x240E
#define MLX90632_EE_P_T 0x2410
#define MLX90632_EE_P_O 0x2412
#define MLX90632_EE_Ea 0x2424
#define MLX90632_EE_Eb 0x2426
#define MLX90632_EE_Fa 0x2428
#define MLX90632_EE_Fb 0x242A
#define MLX90632_EE_Ga 0x242C
#define MLX90632_EE_Gb 0x242E
#define MLX90632_EE_Ka 0x242F
#define MLX90632_EE_Ha 0x2481
#define MLX90632_EE_Hb 0x2482
#define MLX90632_REG_CONTROL 0x3001
#define MLX90632_REG_STATUS 0x3FFF
#define MLX90632_RAM_BASE 0x4000  // RAM_n at MLX90632_RAM_BASE + n - 1

#define MLX90632_STAT_NEW_DATA 0x0001
#define MLX90632_STAT_CYCLE_POS_SHIFT 2
#define MLX90632_STAT_CYCLE_POS_MASK 0x007C
#define MLX90632_DSP_VERSION 0x05  // low byte of EE_VERSION this library computes for

int32_t mlx90632_init(void);
// Clears the new-data flag, waits for the next measurement and reads it.
int32_t mlx90632_read_temp_raw(int16_t* ambient_new_raw, int16_t* ambient_old_raw, int16_t* object_new_raw,
                               int16_t* object_old_raw);
double mlx90632_preprocess_temp_ambient(int16_t ambient_new_raw, int16_t ambient_old_raw, int16_t Gb);
double mlx90632_preprocess_temp_object(int16_t object_new_raw, int16_t object_old_raw, int16_t ambient_new_raw,
                                       int16_t ambient_old_raw, int16_t Ka);
double mlx90632_calc_temp_ambient(int16_t ambient_new_raw, int16_t ambient_old_raw, int32_t P_T, int32_t P_R,
                                  int32_t P_G, int32_t P_O, int16_t Gb);
double mlx90632_calc_temp_object(int32_t object, int32_t ambient, int32_t Ea, int32_t Eb, int32_t Ga, int32_t Fa,
                                 int32_t Fb, int16_t Ha, int16_t Hb);
// Emissivity of the target, (0, 1]; anything else is taken as 1.
void mlx90632_set_emissivity(double value);
double mlx90632_get_emissivity(void);

// Provided by the board: 0 on success, negative on a bus failure (the
// destination is then left alone).
int32_t mlx90632_i2c_read(int16_t register_address, uint16_t* value);
int32_t mlx90632_i2c_read32(int16_t register_address, uint32_t* value);
int32_t mlx90632_i2c_write(int16_t register_address, uint16_t value);
void usleep(int min_range, int max_range);
