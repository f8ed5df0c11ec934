// The firmware's entry point: start the board once, then run the
// measurement cycle for ever.
#include "Board_Config.h"
#include "Board_Functions.h"
#include "bme680.h"
#include "ds18b20.h"
#include "VL53L0X.h"
#include "adxl375.h"
#include "eg21_functions.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "localvariables.h"
#include "mlx90632_functions.h"
#include "settings.h"
#include "wifi_functions.h"
#include "variables.h"

uint8_t ALS_ENABLE = 1;
uint8_t BME_ENABLE = 1;
uint8_t DS18B20_ENABLE = 1;
uint8_t MLX_ENABLE = 1;
uint8_t TOF_ENABLE = 1;
uint8_t ADXL345_ENABLE = 0;
uint8_t ADXL375_ENABLE = 0;

char SSID[33] = SETTING_WIFI_SSID;
char PASSWORD[65] = SETTING_WIFI_PASSWORD;
static_assert(sizeof(SETTING_WIFI_SSID) <= sizeof(SSID), "Wi-Fi network name too long");
static_assert(sizeof(SETTING_WIFI_PASSWORD) <= sizeof(PASSWORD), "Wi-Fi password too long");

uint8_t sd_Card_Array[200];
uint16_t Record_Number;

uint16_t TOF_Distance;
uint8_t GPS_Status;
uint8_t publish_status;
uint8_t temp_val;
double valUE1 = 223.234567;

int main(void) {
  Veltor_Start();
#if LOOP_OVER_WIFI
  // Holding the user key through power-on skips the credential page;
  // otherwise the portal runs first, bounded in time, and the join below
  // takes what it was given or the stored credentials.
  key_press_return_val = check_key_press_short_time();
  if (key_press_return_val != 1) Setup_WIFI_Creds_From_Webpage();
#endif
  Red_ON();
  temp_val = Disp_Str(1, 4, "TTTTTTtTTTTT");
  Disp_float(2, 1, valUE1, 4);
  Disp_number(2, 6, 99);
  Start_Modem();
  GPS_Status = Start_GPS();
#if LOOP_OVER_WIFI
  Connect_WIFI();
  Connect_WIFI_to_Server();
#else
  Connect_Server_LTE();
#endif
  ClearSDcard();
  for (;;) {
    TOF_Distance = ReadTOF();
    ReadBME();
    ReadMLX();
    ReadADXL375();
    ReadALS();
    ReadDS18b20();
    Blue_OFF();
    Red_ON();
    Delayms(100);
    Red_OFF();
    Green_ON();
    Delayms(100);
    Green_OFF();
    Blue_ON();
#if LOOP_OVER_WIFI
    publish_status = Publish_Data_Wifi();
#else
    publish_status = Publish_Data_LTE();
#endif
    Delayms(500);
    UpdateSDcard();
    ReadSDCard(Record_Number);
    Record_Number++;
    if (User_Key_Flag == 1) {
      User_Key_Flag = 0;
      WaitTillKeyPressed();
    }
    Check_Power();
  }
}
