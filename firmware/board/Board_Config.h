// Build-time feature switches of the board.
#pragma once

#define MODEM (1)
#define WIFI (1)
#define WIFI_CRED (1)
#define ALS (1)
#define MLX (1)
#define BME (1)
#define TOF (1)
#define ADXL345 (1)
#define ADXL375 (1)
#define DS18B20 (1)
#define LCD_MODULE (1)
#define LCD_BACKLIGHT (1)
#define SD_CARD (1)
#define SLEEP_MODE (1)
