// The board's shared records: one instance of each, written by one side
// (a sensor driver, the main loop or one interrupt handler) and read by the
// others.
#pragma once

#include <stdint.h>

#include "ff.h"
#include "main.h"

#define RED_LED_PIN LED1_Pin
#define RED_LED_PORT LED1_GPIO_Port
#define GREEN_LED_PIN LED2_Pin
#define GREEN_LED_PORT LED2_GPIO_Port
#define BLUE_LED_PIN LED3_Pin
#define BLUE_LED_PORT LED3_GPIO_Port

typedef struct {
  uint8_t CommuncationStatus;
  float Temperature;  // degrees Celsius
  float Pressure;     // kPa
  float Humidity;     // percent relative humidity
} BME_Sensor_t;

typedef struct {
  uint8_t CommunicationStatus;  // 1 = the chip answered at initialisation
  float Object;                 // degrees Celsius
  float Ambient;                // degrees Celsius
} MLX_Sensor_t;

typedef struct {
  uint8_t chip_present;  // 1 = device identifier matched
  int16_t RAW_X, RAW_Y, RAW_Z;
  float G_X, G_Y, G_Z;   // g
} ADXL_Sensor_t;

typedef struct {
  uint16_t als;
  uint16_t white;
} ALS_Sensor_t;

typedef struct {
  uint8_t Temp_high_byte;
  uint8_t Temp_low_byte;
  float Temperature;  // degrees Celsius
  uint16_t soft_temp;
  uint16_t sign_temp;
} DS18B20_Sensor_t;

typedef struct {
  uint8_t Init_status;       // 1 = distance sensor initialised
  uint16_t distance_value;   // millimetres, 65535 after a time-out
  volatile uint8_t Read_tof_flag;
} TOF_Sensor_t;

typedef struct {
  uint8_t ID;
  uint16_t als;
  uint16_t white;
} VEML_Def_t;

typedef struct {
  char Latitude[10];
  char Longitude[10];
} GPS_t;

typedef struct {
  uint8_t Current_hour, Current_mins, Current_sec;
  uint8_t Set_hour, Set_mins, Set_sec;
  uint8_t current_date, Set_date;
  uint8_t alarm_set_once_initial;
  float Battery_voltage;  // volts
} RTC_Record_t;

typedef struct {
  volatile uint32_t current_timer_count;
  volatile uint32_t set_timer_count;
  volatile uint8_t Start_timer_flag;
} Delay_Timer_t;

typedef struct {
  uint8_t Start_Red_Toggle_flag;
  uint16_t Red_toggle_Count;
  uint16_t Temp_red_count;
  uint8_t Start_Green_Toggle_flag;
  uint16_t Green_toggle_Count;
  uint16_t Temp_green_count;
  uint8_t Start_Blue_Toggle_flag;
  uint16_t Blue_toggle_Count;
  uint16_t Temp_blue_count;
} LED_Blink_t;

extern BME_Sensor_t SensorBME;
extern MLX_Sensor_t SensorMLX;
extern ADXL_Sensor_t SensorADXL375;
extern ADXL_Sensor_t SesnorADXL345;
extern ALS_Sensor_t SensorALS;
extern DS18B20_Sensor_t SensorDS18b20;
extern TOF_Sensor_t tof;
extern VEML_Def_t veml_def;
extern GPS_t GPS;
extern RTC_Record_t rtc;
extern char rtc_time[10];
extern char rtc_date[12];
extern Delay_Timer_t delayms;
extern LED_Blink_t LED;

// Run-time enable flags, defined by the program with its defaults.
extern uint8_t ALS_ENABLE, BME_ENABLE, DS18B20_ENABLE, MLX_ENABLE, TOF_ENABLE, ADXL345_ENABLE, ADXL375_ENABLE;

// The sensor columns of the log record and of the telemetry document, in
// their order: the name (CSV header and JSON member), the flag that includes
// the column, and the record field that holds its value: a real number,
// logged as "%.2f" in five bytes, or a count, logged as "%4d" in four.
struct SensorColumn {
  const char* name;
  const uint8_t* enabled;
  const float* real;
  const uint16_t* count;
};
constexpr int kSensorColumnCount = 15;
extern const SensorColumn kSensorColumns[kSensorColumnCount];
inline bool column_enabled(const SensorColumn& c) { return *c.enabled != 0; }
inline double column_value(const SensorColumn& c) {
  return c.real ? static_cast<double>(*c.real) : static_cast<double>(*c.count);
}

extern volatile uint8_t User_Key_Flag;
extern volatile uint8_t mains_present_flag;
extern uint16_t Record_Number;
// Default Wi-Fi credentials: the longest legal name (32 bytes) and
// passphrase (64 bytes) with their terminators.
extern char SSID[33];
extern char PASSWORD[65];
extern uint8_t sd_Card_Array[200];

extern volatile uint8_t FatFsCnt;
extern volatile uint8_t Timer1, Timer2;
extern volatile uint16_t user1msec, user10msec;

extern FATFS fs;
extern FIL fil;
extern FRESULT fresult;
extern UINT br, bw;
extern uint16_t SDCard_Records;
extern uint16_t SDCard_rec_length;
extern uint32_t location_val;
extern char Batt_volt[8];
extern uint16_t test_cnt1;
