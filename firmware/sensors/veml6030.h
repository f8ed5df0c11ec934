// VEML6030 ambient light sensor on I2C2: 16-bit registers, low byte first.
#pragma once

#include <stdint.h>

#include "main.h"

constexpr uint8_t VEML6030_I2C_ADDRESS = 0x48;  // 7-bit

enum : uint8_t {
  REG_ALS_CONF = 0x00,
  REG_ALS_WH = 0x01,
  REG_ALS_WL = 0x02,
  REG_POWER_SAVING = 0x03,
  REG_ALS = 0x04,
  REG_WHITE = 0x05,
  REG_ALS_INT = 0x06,
  REG_ID = 0x07,
};

// ALS_CONF fields: gain (bits 12..11), integration time (9..6),
// persistence (5..4), interrupt enable (1), shutdown (0).
enum : uint16_t {
  REG_ALS_CONF_GAIN_1 = 0,
  REG_ALS_CONF_GAIN_2 = 1,
  REG_ALS_CONF_GAIN_1_8 = 2,
  REG_ALS_CONF_GAIN_1_4 = 3,
  REG_ALS_CONF_GAIN_SHIFT = 11,
  REG_ALS_CONF_IT25 = 0x0C,
  REG_ALS_CONF_IT50 = 0x08,
  REG_ALS_CONF_IT100 = 0x00,
  REG_ALS_CONF_IT200 = 0x01,
  REG_ALS_CONF_IT400 = 0x02,
  REG_ALS_CONF_IT800 = 0x03,
  REG_ALS_CONF_IT_SHIFT = 6,
  REG_ALS_CONF_IT_CLEAR = 0x0F << 6,
  REG_ALS_CONF_PERS_1 = 0,
  REG_ALS_CONF_PERS_2 = 1,
  REG_ALS_CONF_PERS_4 = 2,
  REG_ALS_CONF_PERS_8 = 3,
  REG_ALS_CONF_PERS_SHIFT = 4,
  REG_ALS_CONF_IT_ENABLE = 1 << 1,
  REG_ALS_CONF_SHUTDOWN = 1 << 0,
};

// Power-saving register: mode (bits 2..1), enable (0).
enum : uint16_t {
  REG_POWER_SAVING_PSM_1 = 0,
  REG_POWER_SAVING_PSM_2 = 1,
  REG_POWER_SAVING_PSM_3 = 2,
  REG_POWER_SAVING_PSM_4 = 3,
  REG_POWER_SAVING_PSM_SHIFT = 1,
  REG_POWER_SAVING_ENABLE = 1 << 0,
};

typedef struct {
  I2C_HandleTypeDef* i2c;
  uint8_t read_addr;   // 8-bit address with the read bit
  uint8_t write_addr;  // 8-bit address
} veml6030;

// The board's one sensor handle, filled at start-up.
extern veml6030 veml;

uint32_t veml6030_init(veml6030* dev, I2C_HandleTypeDef* i2c, uint8_t addr);
uint32_t veml6030_power_on(veml6030* dev);
uint16_t veml6030_read_als(veml6030* dev);
uint16_t veml6030_read_white(veml6030* dev);
uint8_t read_veml_id(veml6030* dev);
uint32_t init_start_interrupt_mode_velm(veml6030* dev);
uint32_t _write_register(veml6030* dev, uint8_t reg, uint16_t value);
uint16_t _read_register(veml6030* dev, uint8_t reg);
uint16_t read_reg(veml6030* dev, uint8_t reg);
