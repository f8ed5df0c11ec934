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
