// Start-up of the board.
#include "Board_Functions.h"
#include "bme680.h"
#include "eg21_functions.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "mlx90632_functions.h"
#include "variables.h"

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
  if (MLX_ENABLE == 1) {
    Mlx90632_init_function();
    Send_String_on_line(2, SensorMLX.CommunicationStatus == 1 ? "MLX Detected.." : "MLX not Detected");
    delayms_delay(2000);
  }
  if (BME_ENABLE == 1) {
    Start_BME();
    ReadBME();
    Send_String_on_line(2, BME_Present_Flag != BME680_E_DEV_NOT_FOUND ? "BME Detected.." : "BME not Detected");
    delayms_delay(2000);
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
  if (MLX_ENABLE == 1) {
    Mlx90632_init_function();
    delayms_delay(200);
  }
  if (BME_ENABLE == 1) {
    Start_BME();
    ReadBME();
    delayms_delay(200);
  }
  // The log goes on where it was: checked, never recreated.
  if (f_mount(&fs, "D", 0) == FR_OK && f_open(&fil, "TData.csv", FA_READ | FA_WRITE) == FR_OK) f_close(&fil);
}
