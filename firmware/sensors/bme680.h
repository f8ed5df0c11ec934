// Environmental sensor (BME680) on SPI1, chip select PA4: temperature,
// humidity and pressure into SensorBME every cycle.
#pragma once

#include <stdint.h>

#include "bme680/bme680_api.h"

extern struct bme680_dev gas_sensor;
extern struct bme680_field_data data;
extern uint8_t GTXBuffer[512];
extern uint8_t GRXBuffer[512];
// Result of the chip's initialisation: 0 found, -3 chip ID did not match.
extern int8_t BME_Present_Flag;

int8_t SensorAPI_SPIx_Read(uint8_t slave_address7, uint8_t subaddress, uint8_t* pBuffer, uint16_t ReadNumbr);
int8_t SensorAPI_SPIx_Write(uint8_t slave_address7, uint8_t subaddress, uint8_t* pBuffer, uint16_t WriteNumbr);
void user_delay_ms(uint32_t period);

void bme680_start(struct bme680_dev* dev);
void Start_BME(void);
void ReadBME(void);
