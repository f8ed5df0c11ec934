// Start-up of the board.
#include "Board_Functions.h"
#include "bme680.h"
#include "VL53L0X.h"
#include "adxl345.h"
#include "adxl375.h"
#include "eg21_functions.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "mlx90632_functions.h"
#include "variables.h"
#include "veml6030.h"

namespace {

// Sensor detection steps, shared by the start and the silent re-start.
void Detect_ALS(void) {
  veml6030_init(&veml, &hi2c2, VEML6030_I2C_ADDRESS);
  veml6030_power_on(&veml);
  veml_def.ID = read_veml_id(&veml);
}

void Detect_TOF(void) {
  HAL_GPIO_WritePin(XSHUT_GPIO_Port, XSHUT_Pin, GPIO_PIN_SET);
  delayms_delay(2000);
  Init_TOF_Sensor();
}

// The data registers and the latched interrupt bits are read before and
// after the set-up.
void Detect_ADXL375(void) {
  adxl375_read_values(0x32);
  adxl375_read_address(0x2B);
  adxl375_read_address(0x30);
  adxl375_init_with_interrupt();
  adxl375_read_values(0x32);
  adxl375_read_address(0x2B);
  adxl375_read_address(0x30);
}

void Show_Detection(bool detected, const char* yes, const char* no) {
  Send_String_on_line(2, detected ? yes : no);
  delayms_delay(2000);
}

}  // namespace

void Start_LCD_Backlight(void) { HAL_GPIO_WritePin(LCD_EN_GPIO_Port, LCD_EN_Pin, GPIO_PIN_SET); }

void Stop_LCD_Backlight(void) { HAL_GPIO_WritePin(LCD_EN_GPIO_Port, LCD_EN_Pin, GPIO_PIN_RESET); }

void Veltor_Start(void) {
  main_function();
  Enable_Power_On_Board();
  All_Led_Off();
  Start_EG21_module();
  HAL_GPIO_WritePin(WIFI_EN_GPIO_Port, WIFI_EN_Pin, GPIO_PIN_SET);
  Start_LCD_Backlight();
  lcd_init();
  lcd_erase();
  Send_String_on_line(1, "VelTor Board-1.0");
  if (ALS_ENABLE) {
    Detect_ALS();
    Show_Detection(veml_def.ID == 1, "ALS Detected..", "ALS not Detected");
  }
  if (MLX_ENABLE == 1) {
    Mlx90632_init_function();
    Show_Detection(SensorMLX.CommunicationStatus == 1, "MLX Detected..", "MLX not Detected");
  }
  if (BME_ENABLE == 1) {
    Start_BME();
    ReadBME();
    Show_Detection(BME_Present_Flag != BME680_E_DEV_NOT_FOUND, "BME Detected..", "BME not Detected");
  }
  if (TOF_ENABLE) {
    Detect_TOF();
    Show_Detection(tof.Init_status == 1, "TOF Detected..", "TOF not Detected");
  }
  if (ADXL345_ENABLE) {
    adxl_init();
    Show_Detection(SesnorADXL345.chip_present == 1, "345 Detected..", "345 not Detected");
  }
  if (ADXL375_ENABLE) {
    Detect_ADXL375();
    delayms_delay(500);
    Show_Detection(SensorADXL375.chip_present == 1, "375 Detected..", "375 not Detected");
  }
  // A fresh log with its header.
  if (f_mount(&fs, "D", 0) != FR_OK) return;
  f_unlink("TData.csv");
  if (f_open(&fil, "TData.csv", FA_READ | FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) {
    Send_String_on_line(2, "SD Card NOK");
    f_close(&fil);
    return;
  }
  f_lseek(&fil, 0);
  Write_SD_Header(&fil);
  SDCard_Records = 0;
  SDCard_rec_length = 0;
  Send_String_on_line(2, "SD Card OK");
  f_close(&fil);
}

void Veltor_Reinit(void) {
  main_function_wakeup();
  Enable_Power_On_Board();
  All_Led_Off();
  Start_EG21_module();
  HAL_GPIO_WritePin(WIFI_EN_GPIO_Port, WIFI_EN_Pin, GPIO_PIN_SET);
  Start_LCD_Backlight();
  if (ALS_ENABLE) {
    Detect_ALS();
    delayms_delay(200);
  }
  if (MLX_ENABLE == 1) {
    Mlx90632_init_function();
    delayms_delay(200);
  }
  if (BME_ENABLE == 1) {
    Start_BME();
    ReadBME();
    delayms_delay(200);
  }
  if (TOF_ENABLE) {
    Detect_TOF();
    delayms_delay(200);
  }
  if (ADXL345_ENABLE) {
    adxl_init();
    delayms_delay(200);
  }
  if (ADXL375_ENABLE) {
    Detect_ADXL375();
    delayms_delay(200);
  }
  // The log goes on where it was: checked, never recreated.
  if (f_mount(&fs, "D", 0) == FR_OK && f_open(&fil, "TData.csv", FA_READ | FA_WRITE) == FR_OK) f_close(&fil);
}
