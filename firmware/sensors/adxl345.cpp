// ADXL345 driver. As for the ADXL375, transfer results are not looked at; a
// failed ID read leaves the previous byte, so an absent chip stays "not
// present".
#include "adxl345.h"

#include "main.h"
#include "variables.h"

uint8_t chipid;

namespace {
constexpr uint32_t kTimeoutMs = 100;
constexpr uint8_t kDeviceId = 0xE5;
enum : uint8_t { REG_DEVID = 0x00, REG_BW_RATE = 0x2C, REG_POWER_CTL = 0x2D, REG_DATA_FORMAT = 0x31 };
}  // namespace

void adxl_write(uint8_t reg, uint8_t value) {
  uint8_t pair[2] = {reg, value};
  HAL_I2C_Master_Transmit(&hi2c1, adxl_address, pair, sizeof pair, kTimeoutMs);
}

void adxl_read_address(uint8_t reg) {
  HAL_I2C_Mem_Read(&hi2c1, adxl_address, reg, I2C_MEMADD_SIZE_8BIT, &chipid, 1, kTimeoutMs);
}

void adxl_init(void) {
  adxl_read_address(REG_DEVID);
  if (chipid == kDeviceId) SesnorADXL345.chip_present = 1;
  adxl_write(REG_POWER_CTL, 0x00);    // standby
  adxl_write(REG_BW_RATE, 0x0A);      // 100 Hz
  adxl_write(REG_DATA_FORMAT, 0x00);  // +-2 g, 10 bit, interrupts active high
  adxl_write(REG_POWER_CTL, 0x08);    // measure
}
