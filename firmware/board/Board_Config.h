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

// 1: the start keeps the previous run's TData.csv as TData001.csv,
// TData002.csv ... (the oldest deleted when the card is full); 0: the start
// deletes it.
#ifndef SD_KEEP_OLD_LOGS
#define SD_KEEP_OLD_LOGS (1)
#endif

// The link of the measurement loop: 0 publishes over LTE; 1 joins the Wi-Fi
// network at start and publishes through the Wi-Fi module (the modem still
// gives the IMEI for the topic and the position).
#ifndef LOOP_OVER_WIFI
#define LOOP_OVER_WIFI (0)
#endif

// Documents that did not reach the broker are kept on the card (OUTBOX.DAT,
// OUTBOX.CUR) and sent again, oldest first, after a later publish succeeds.
// 0 builds the board without it: an undelivered document is then gone.
#ifndef OUTBOX
#define OUTBOX (1)
#endif

// For boards that share one broker; 0 builds the board as first designed.
// MQTT_CLIENT_ID_FROM_IMEI: the modem's MQTT session takes the IMEI as its
// client identifier instead of the fixed one, which a broker grants to one
// connection at a time (it closes the older of two).
#ifndef MQTT_CLIENT_ID_FROM_IMEI
#define MQTT_CLIENT_ID_FROM_IMEI (0)
#endif
// SESSION_RETRY_SPREAD_FROM_IMEI: after a lost session the first attempt
// waits 0-3 cycles, by the IMEI, so boards that lost their broker together
// do not all come back in the same cycle.
#ifndef SESSION_RETRY_SPREAD_FROM_IMEI
#define SESSION_RETRY_SPREAD_FROM_IMEI (0)
#endif
