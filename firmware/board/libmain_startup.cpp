// Start-up of the board.
#include "Board_Config.h"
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

void Detect_BME(void) {
  Start_BME();
  ReadBME();
}

void Detect_MLX(void) { Mlx90632_init_function(); }
void Detect_ADXL345(void) { adxl_init(); }

bool Detected_ALS(void) { return veml_def.ID == 1; }
bool Detected_MLX(void) { return SensorMLX.CommunicationStatus == 1; }
bool Detected_BME(void) { return BME_Present_Flag != BME680_E_DEV_NOT_FOUND; }
bool Detected_TOF(void) { return tof.Init_status == 1; }
bool Detected_ADXL345(void) { return SesnorADXL345.chip_present == 1; }
bool Detected_ADXL375(void) { return SensorADXL375.chip_present == 1; }

// The sensors' start-up steps in their order: each runs while its flag is
// set, reported on the LCD at the start and followed by a short pause at the
// silent re-start. A sensor added to the board adds its row here, with
// Detect_ and Detected_ functions (the chip image's stack check knows the
// calls through this table by those names).
struct StartupStep {
  const uint8_t* enabled;
  void (*detect)(void);
  bool (*detected)(void);
  const char* yes;
  const char* no;
  uint32_t settle_ms;  // after the detection, before the start's report
};

const StartupStep kStartupSteps[] = {
    {&ALS_ENABLE, Detect_ALS, Detected_ALS, "ALS Detected..", "ALS not Detected", 0},
    {&MLX_ENABLE, Detect_MLX, Detected_MLX, "MLX Detected..", "MLX not Detected", 0},
    {&BME_ENABLE, Detect_BME, Detected_BME, "BME Detected..", "BME not Detected", 0},
    {&TOF_ENABLE, Detect_TOF, Detected_TOF, "TOF Detected..", "TOF not Detected", 0},
    {&ADXL345_ENABLE, Detect_ADXL345, Detected_ADXL345, "345 Detected..", "345 not Detected", 0},
    {&ADXL375_ENABLE, Detect_ADXL375, Detected_ADXL375, "375 Detected..", "375 not Detected", 500},
};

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
  for (const auto& step : kStartupSteps) {
    if (*step.enabled == 0) continue;
    step.detect();
    if (step.settle_ms) delayms_delay(step.settle_ms);
    Show_Detection(step.detected(), step.yes, step.no);
  }
  // A fresh log with its header; the previous run's is kept under a number.
  if (f_mount(&fs, "D", 0) != FR_OK) return;
#if SD_KEEP_OLD_LOGS
  Keep_Previous_Log();
#else
  f_unlink("TData.csv");
#endif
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
  for (const auto& step : kStartupSteps) {
    if (*step.enabled == 0) continue;
    step.detect();
    delayms_delay(200);
  }
  // The log goes on where it was: checked, never recreated.
  if (f_mount(&fs, "D", 0) == FR_OK && f_open(&fil, "TData.csv", FA_READ | FA_WRITE) == FR_OK) f_close(&fil);
}
