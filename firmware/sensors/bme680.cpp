// BME680 glue: the SPI and delay callbacks of the sensor API, the board's
// settings (forced mode, T x2, P x1, H x16, heater 300 °C for 100 ms) and
// the per-cycle read, which takes the measurement started by the previous
// read and starts the next.
#include "bme680.h"

#include <string.h>

#include "main.h"
#include "variables.h"

struct bme680_dev gas_sensor;
struct bme680_field_data data;
uint8_t GTXBuffer[512];
uint8_t GRXBuffer[512];
int8_t BME_Present_Flag;

namespace {

constexpr uint32_t kSpiTimeoutMs = 1000;
// The staging buffers also carry the register byte.
constexpr uint16_t kMaxPayload = sizeof GTXBuffer - 1;

void wait_spi_idle(void) {
  while (HAL_SPI_GetState(&hspi1) == HAL_SPI_STATE_BUSY) {
  }
}

}  // namespace

int8_t SensorAPI_SPIx_Read(uint8_t, uint8_t subaddress, uint8_t* pBuffer, uint16_t ReadNumbr) {
  if (ReadNumbr > kMaxPayload) ReadNumbr = kMaxPayload;
  GTXBuffer[0] = static_cast<uint8_t>(subaddress | BME680_SPI_RD_MSK);
  memset(GTXBuffer + 1, 0xFF, ReadNumbr);  // clock out idle bytes while reading
  HAL_GPIO_WritePin(SPI1_CS_GPIO_Port, SPI1_CS_Pin, GPIO_PIN_RESET);
  HAL_SPI_TransmitReceive(&hspi1, GTXBuffer, GRXBuffer, static_cast<uint16_t>(ReadNumbr + 1), kSpiTimeoutMs);
  wait_spi_idle();
  HAL_GPIO_WritePin(SPI1_CS_GPIO_Port, SPI1_CS_Pin, GPIO_PIN_SET);
  memcpy(pBuffer, GRXBuffer + 1, ReadNumbr);
  return 0;
}

int8_t SensorAPI_SPIx_Write(uint8_t, uint8_t subaddress, uint8_t* pBuffer, uint16_t WriteNumbr) {
  if (WriteNumbr > kMaxPayload) WriteNumbr = kMaxPayload;
  GTXBuffer[0] = static_cast<uint8_t>(subaddress & BME680_SPI_WR_MSK);
  memcpy(GTXBuffer + 1, pBuffer, WriteNumbr);
  HAL_GPIO_WritePin(SPI1_CS_GPIO_Port, SPI1_CS_Pin, GPIO_PIN_RESET);
  HAL_SPI_Transmit(&hspi1, GTXBuffer, static_cast<uint16_t>(WriteNumbr + 1), kSpiTimeoutMs);
  wait_spi_idle();
  HAL_GPIO_WritePin(SPI1_CS_GPIO_Port, SPI1_CS_Pin, GPIO_PIN_SET);
  return 0;
}

void user_delay_ms(uint32_t period) { HAL_Delay(period); }

void bme680_start(struct bme680_dev* dev) {
  dev->dev_id = 0;
  dev->intf = BME680_SPI_INTF;
  dev->read = SensorAPI_SPIx_Read;
  dev->write = SensorAPI_SPIx_Write;
  dev->delay_ms = user_delay_ms;
  dev->amb_temp = 20;
  BME_Present_Flag = bme680_init(dev);

  dev->tph_sett.os_hum = BME680_OS_16X;
  dev->tph_sett.os_pres = BME680_OS_1X;
  dev->tph_sett.os_temp = BME680_OS_2X;
  dev->tph_sett.filter = BME680_FILTER_SIZE_0;
  dev->gas_sett.run_gas = BME680_ENABLE_GAS_MEAS;
  dev->gas_sett.heatr_temp = 300;
  dev->gas_sett.heatr_dur = 100;
  dev->power_mode = BME680_FORCED_MODE;

  bme680_set_sensor_settings(BME680_OST_SEL | BME680_OSP_SEL | BME680_OSH_SEL | BME680_FILTER_SEL |
                                 BME680_GAS_MEAS_SEL | BME680_RUN_GAS_SEL | BME680_NBCONV_SEL,
                             dev);
  bme680_set_sensor_mode(dev);
}

void Start_BME(void) {
  bme680_start(&gas_sensor);
  uint16_t duration = 180;
  bme680_get_profile_dur(&duration, &gas_sensor);
  HAL_Delay(duration);
}

void ReadBME(void) {
  bme680_get_sensor_data(&data, &gas_sensor);
  SensorBME.Temperature = static_cast<float>(static_cast<double>(data.temperature) / 100.0);
  SensorBME.Humidity = static_cast<float>(static_cast<double>(data.humidity) / 1000.0);
  SensorBME.Pressure = static_cast<float>(static_cast<double>(data.pressure) / 1000.0);
  if (gas_sensor.power_mode == BME680_FORCED_MODE) bme680_set_sensor_mode(&gas_sensor);
}
