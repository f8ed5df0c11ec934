// VEML6030 driver. Reads yield 0 on any failure and a handle without a bus
// touches nothing, so an absent or never set-up chip reads as dark.
#include "veml6030.h"

#include "variables.h"

namespace {
constexpr uint32_t kTimeoutMs = 500;
constexpr uint8_t kIdLow = 0x81;
}  // namespace

uint32_t _write_register(veml6030* dev, uint8_t reg, uint16_t value) {
  if (!dev || !dev->i2c) return HAL_ERROR;
  uint8_t bytes[3] = {reg, static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  return HAL_I2C_Master_Transmit(dev->i2c, dev->write_addr, bytes, sizeof bytes, kTimeoutMs);
}

uint16_t _read_register(veml6030* dev, uint8_t reg) {
  if (!dev || !dev->i2c) return 0;
  uint8_t bytes[2] = {0, 0};
  if (HAL_I2C_Mem_Read(dev->i2c, dev->write_addr, reg, I2C_MEMADD_SIZE_8BIT, bytes, sizeof bytes, kTimeoutMs) !=
      HAL_OK)
    return 0;
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint16_t read_reg(veml6030* dev, uint8_t reg) { return _read_register(dev, reg); }

uint32_t veml6030_init(veml6030* dev, I2C_HandleTypeDef* i2c, uint8_t addr) {
  dev->write_addr = static_cast<uint8_t>(addr << 1);
  dev->read_addr = static_cast<uint8_t>(dev->write_addr + 1);
  dev->i2c = i2c;
  return _write_register(dev, REG_ALS_CONF, 0x0000);
}

uint32_t veml6030_power_on(veml6030* dev) {
  _write_register(dev, REG_ALS_WH, 0x0050);
  uint16_t conf = _read_register(dev, REG_ALS_CONF);
  return _write_register(dev, REG_ALS_CONF, static_cast<uint16_t>(conf & ~REG_ALS_CONF_SHUTDOWN));
}

uint16_t veml6030_read_als(veml6030* dev) { return _read_register(dev, REG_ALS); }

uint16_t veml6030_read_white(veml6030* dev) { return _read_register(dev, REG_WHITE); }

uint8_t read_veml_id(veml6030* dev) {
  uint8_t bytes[2] = {0, 0};
  // The controller sends the upper seven bits of the address byte, so the
  // read form reaches the same chip.
  if (dev && dev->i2c &&
      HAL_I2C_Mem_Read(dev->i2c, dev->read_addr, REG_ID, I2C_MEMADD_SIZE_8BIT, bytes, sizeof bytes, kTimeoutMs) !=
          HAL_OK)
    bytes[0] = bytes[1] = 0;  // nothing of a half-done read counts
  veml_def.ID = bytes[0];
  return bytes[0] == kIdLow ? 1 : 0;
}

// Threshold-interrupt mode: the window is 0 .. the high threshold written
// at power-on, a reading must stay outside it for four integrations before
// the chip flags it, and the chip keeps measuring.
uint32_t init_start_interrupt_mode_velm(veml6030* dev) {
  _write_register(dev, REG_ALS_WL, 0x0000);
  uint16_t conf = _read_register(dev, REG_ALS_CONF);
  conf = static_cast<uint16_t>(conf & ~(REG_ALS_CONF_SHUTDOWN | (3u << REG_ALS_CONF_PERS_SHIFT)));
  conf = static_cast<uint16_t>(conf | (REG_ALS_CONF_PERS_4 << REG_ALS_CONF_PERS_SHIFT) | REG_ALS_CONF_IT_ENABLE);
  return _write_register(dev, REG_ALS_CONF, conf);
}
