// ADXL375 driver. No transfer status is looked at: a chip that does not
// answer leaves the receive buffers as they were, so the record is
// recomputed from the last block read and the ID test fails.
#include "adxl375.h"

#include "main.h"
#include "variables.h"

uint8_t data_rec375[6];
uint8_t chipid375;

namespace {

constexpr uint32_t kTimeoutMs = 100;
constexpr uint8_t kDeviceId = 0xE5;

enum : uint8_t {
  REG_DEVID = 0x00,
  REG_THRESH_SHOCK = 0x1D,
  REG_OFSX = 0x1E,
  REG_OFSY = 0x1F,
  REG_OFSZ = 0x20,
  REG_DUR = 0x21,
  REG_LATENT = 0x22,
  REG_SHOCK_AXES = 0x2A,
  REG_ACT_SHOCK_STATUS = 0x2B,
  REG_BW_RATE = 0x2C,
  REG_POWER_CTL = 0x2D,
  REG_INT_ENABLE = 0x2E,
  REG_INT_MAP = 0x2F,
  REG_INT_SOURCE = 0x30,
  REG_DATA_FORMAT = 0x31,
  REG_DATAX0 = 0x32,
  REG_FIFO_CTL = 0x38,
};

// Little-endian two's-complement pair as the chip sends it.
int16_t axis(const uint8_t* pair) { return static_cast<int16_t>(pair[0] | (pair[1] << 8)); }

void check_id(void) {
  adxl375_read_address(REG_DEVID);
  if (chipid375 == kDeviceId) SensorADXL375.chip_present = 1;
}

}  // namespace

void adxl375_write(uint8_t reg, uint8_t value) { adxl375_write_reg(reg, value, 2); }

void adxl375_write_reg(uint8_t reg, uint8_t value, uint8_t length) {
  uint8_t pair[2] = {reg, value};
  if (length > sizeof pair) length = sizeof pair;
  HAL_I2C_Master_Transmit(&hi2c1, adxl375_address, pair, length, kTimeoutMs);
}

void adxl375_read_values(uint8_t reg) {
  HAL_I2C_Mem_Read(&hi2c1, adxl375_address, reg, I2C_MEMADD_SIZE_8BIT, data_rec375, sizeof data_rec375, kTimeoutMs);
}

void adxl375_read_address(uint8_t reg) {
  HAL_I2C_Mem_Read(&hi2c1, adxl375_address, reg, I2C_MEMADD_SIZE_8BIT, &chipid375, 1, kTimeoutMs);
}

void InitADXL375(void) {
  check_id();
  adxl375_write(REG_POWER_CTL, 0x00);
  adxl375_write(REG_DATA_FORMAT, 0x0B);
  adxl375_write(REG_POWER_CTL, 0x08);
}

void adxl375_init_with_interrupt(void) {
  check_id();
  adxl375_write(REG_INT_ENABLE, 0x00);  // quiet while configuring
  adxl375_read_address(REG_ACT_SHOCK_STATUS);
  adxl375_read_address(REG_INT_SOURCE);
  adxl375_write(REG_OFSX, 0x00);
  adxl375_write(REG_OFSY, 0x00);
  adxl375_write(REG_OFSZ, 0x00);
  adxl375_write(REG_THRESH_SHOCK, 10);  // 7.8 g
  adxl375_write(REG_DUR, 5);            // 3.125 ms
  adxl375_write(REG_LATENT, 0);         // no double shock
  adxl375_write(REG_SHOCK_AXES, 0x07);
  adxl375_write(REG_FIFO_CTL, 0x80);    // stream
  adxl375_read_address(REG_DEVID);
  adxl375_write(REG_DATA_FORMAT, 0x2B);  // interrupts active low
  adxl375_write(REG_INT_MAP, 0xBB);      // single shock on INT1, the rest on INT2
  adxl375_write(REG_INT_ENABLE, 0x40);   // single shock only
  adxl375_write(REG_BW_RATE, 0x0B);      // 200 Hz
  adxl375_read_values(REG_DATA_FORMAT);
  adxl375_write(REG_POWER_CTL, 0x08);    // measure
}

void ReadADXL375(void) {
  adxl375_read_values(REG_DATAX0);
  SensorADXL375.RAW_X = axis(&data_rec375[0]);
  SensorADXL375.RAW_Y = axis(&data_rec375[2]);
  SensorADXL375.RAW_Z = axis(&data_rec375[4]);
  SensorADXL375.G_X = static_cast<float>(SensorADXL375.RAW_X * 0.049);
  SensorADXL375.G_Y = static_cast<float>(SensorADXL375.RAW_Y * 0.049);
  SensorADXL375.G_Z = static_cast<float>(SensorADXL375.RAW_Z * 0.049);
}
