// BME680 sensor API: register access in SPI or I2C mode, soft reset, chip
// identification, calibration read-out, oversampling / filter / heater
// settings, forced-mode measurements and the integer compensation of
// temperature, pressure and humidity, written from the chip's datasheet.
// The board reaches the chip through the callbacks of the device record.
#pragma once

#include <stdint.h>

// Results: 0 success, negative errors, positive warnings.
#define BME680_OK 0
#define BME680_E_NULL_PTR (-1)
#define BME680_E_COM_FAIL (-2)
#define BME680_E_DEV_NOT_FOUND (-3)
#define BME680_E_INVALID_LENGTH (-4)
#define BME680_W_NO_NEW_DATA 2

#define BME680_CHIP_ID 0x61
#define BME680_SPI_INTF 0
#define BME680_I2C_INTF 1

// SPI control byte: read flag in bit 7, seven address bits below it.
#define BME680_SPI_RD_MSK 0x80
#define BME680_SPI_WR_MSK 0x7F

#define BME680_SLEEP_MODE 0
#define BME680_FORCED_MODE 1

#define BME680_OS_NONE 0
#define BME680_OS_1X 1
#define BME680_OS_2X 2
#define BME680_OS_4X 3
#define BME680_OS_8X 4
#define BME680_OS_16X 5

#define BME680_FILTER_SIZE_0 0

#define BME680_DISABLE_GAS_MEAS 0
#define BME680_ENABLE_GAS_MEAS 1
#define BME680_ENABLE_HEATER 0
#define BME680_DISABLE_HEATER 8

// What bme680_set_sensor_settings writes.
#define BME680_OST_SEL 1
#define BME680_OSP_SEL 2
#define BME680_OSH_SEL 4
#define BME680_GAS_MEAS_SEL 8
#define BME680_FILTER_SEL 16
#define BME680_HCNTRL_SEL 32
#define BME680_RUN_GAS_SEL 64
#define BME680_NBCONV_SEL 128

// Status bits of a field.
#define BME680_NEW_DATA_MSK 0x80
#define BME680_GASM_VALID_MSK 0x20
#define BME680_HEAT_STAB_MSK 0x10

typedef int8_t (*bme680_com_fptr_t)(uint8_t dev_id, uint8_t reg_addr, uint8_t* data, uint16_t len);
typedef void (*bme680_delay_fptr_t)(uint32_t period);

struct bme680_calib_data {
  uint16_t par_h1, par_h2;
  int8_t par_h3, par_h4, par_h5;
  uint8_t par_h6;
  int8_t par_h7;
  int8_t par_gh1;
  int16_t par_gh2;
  int8_t par_gh3;
  uint16_t par_t1;
  int16_t par_t2;
  int8_t par_t3;
  uint16_t par_p1;
  int16_t par_p2;
  int8_t par_p3;
  int16_t par_p4, par_p5;
  int8_t par_p6, par_p7;
  int16_t par_p8, par_p9;
  uint8_t par_p10;
  int32_t t_fine;
  uint8_t res_heat_range;
  int8_t res_heat_val;
  int8_t range_sw_err;
};

struct bme680_tph_sett {
  uint8_t os_hum, os_temp, os_pres, filter;
};

struct bme680_gas_sett {
  uint8_t nb_conv, heatr_ctrl, run_gas;
  uint16_t heatr_temp;  // °C
  uint16_t heatr_dur;   // ms
};

struct bme680_field_data {
  uint8_t status;  // new data, gas valid, heater stable
  uint8_t gas_index, meas_index;
  int16_t temperature;     // 0.01 °C
  uint32_t pressure;       // Pa
  uint32_t humidity;       // 0.001 %RH
  uint32_t gas_resistance; // ohm; not computed (0)
};

struct bme680_dev {
  uint8_t chip_id;
  uint8_t dev_id;
  uint8_t intf;
  uint8_t mem_page;  // SPI page currently selected in the chip
  int8_t amb_temp;   // °C, for the heater resistance
  struct bme680_calib_data calib;
  struct bme680_tph_sett tph_sett;
  struct bme680_gas_sett gas_sett;
  uint8_t power_mode;
  uint8_t new_fields;
  uint8_t info_msg;
  bme680_com_fptr_t read;
  bme680_com_fptr_t write;
  bme680_delay_fptr_t delay_ms;
  int8_t com_rslt;
};

int8_t bme680_init(struct bme680_dev* dev);
int8_t bme680_soft_reset(struct bme680_dev* dev);
int8_t bme680_get_regs(uint8_t reg_addr, uint8_t* data, uint16_t len, struct bme680_dev* dev);
// `reg_addr` and `data` pairs, `len` of them.
int8_t bme680_set_regs(const uint8_t* reg_addr, const uint8_t* data, uint8_t len, struct bme680_dev* dev);
int8_t bme680_set_sensor_settings(uint16_t desired_settings, struct bme680_dev* dev);
int8_t bme680_set_sensor_mode(struct bme680_dev* dev);
int8_t bme680_get_sensor_mode(struct bme680_dev* dev);
// Duration of one forced measurement with the record's settings, ms.
void bme680_get_profile_dur(uint16_t* duration, const struct bme680_dev* dev);
int8_t bme680_get_sensor_data(struct bme680_field_data* data, struct bme680_dev* dev);

// The datasheet's integer compensation (exposed for tests).
int16_t bme680_calc_temperature(uint32_t temp_adc, struct bme680_calib_data* calib);
uint32_t bme680_calc_pressure(uint32_t pres_adc, const struct bme680_calib_data* calib);
uint32_t bme680_calc_humidity(uint16_t hum_adc, const struct bme680_calib_data* calib);
uint8_t bme680_calc_heater_res(uint16_t temp, int8_t amb_temp, const struct bme680_calib_data* calib);
uint8_t bme680_calc_heater_dur(uint16_t dur);
