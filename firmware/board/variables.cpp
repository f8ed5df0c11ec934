#include "variables.h"

BME_Sensor_t SensorBME;
MLX_Sensor_t SensorMLX;
ADXL_Sensor_t SensorADXL375;
ADXL_Sensor_t SesnorADXL345;
ALS_Sensor_t SensorALS;
DS18B20_Sensor_t SensorDS18b20;
TOF_Sensor_t tof;
VEML_Def_t veml_def;
GPS_t GPS;
RTC_Record_t rtc;
char rtc_time[10];
char rtc_date[12];
Delay_Timer_t delayms;
LED_Blink_t LED;

volatile uint8_t User_Key_Flag;
volatile uint8_t mains_present_flag;

volatile uint8_t FatFsCnt;
volatile uint8_t Timer1, Timer2;
volatile uint16_t user1msec, user10msec;

FATFS fs;
FIL fil;
FRESULT fresult;
UINT br, bw;
uint16_t SDCard_Records;
uint16_t SDCard_rec_length;
uint32_t location_val;
char Batt_volt[8];
uint16_t test_cnt1;

const SensorColumn kSensorColumns[kSensorColumnCount] = {
    {"BME-T", &BME_ENABLE, &SensorBME.Temperature, nullptr},
    {"BME-H", &BME_ENABLE, &SensorBME.Humidity, nullptr},
    {"BME-P", &BME_ENABLE, &SensorBME.Pressure, nullptr},
    {"MLX-T", &MLX_ENABLE, &SensorMLX.Object, nullptr},
    {"MLX-O", &MLX_ENABLE, &SensorMLX.Ambient, nullptr},
    {"TOF", &TOF_ENABLE, nullptr, &tof.distance_value},
    {"345-Xg", &ADXL345_ENABLE, &SesnorADXL345.G_X, nullptr},
    {"345-Yg", &ADXL345_ENABLE, &SesnorADXL345.G_Y, nullptr},
    {"345-Zg", &ADXL345_ENABLE, &SesnorADXL345.G_Z, nullptr},
    {"375-Xg", &ADXL375_ENABLE, &SensorADXL375.G_X, nullptr},
    {"375-Yg", &ADXL375_ENABLE, &SensorADXL375.G_Y, nullptr},
    {"375-Zg", &ADXL375_ENABLE, &SensorADXL375.G_Z, nullptr},
    {"DS18B20", &DS18B20_ENABLE, &SensorDS18b20.Temperature, nullptr},
    {"ALS", &ALS_ENABLE, nullptr, &SensorALS.als},
    {"WHITE", &ALS_ENABLE, nullptr, &SensorALS.white},
};
