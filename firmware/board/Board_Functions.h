// Board-level operations of the board library.
#pragma once

#include <stdint.h>

#include "ff.h"
#include "main.h"

// Microcontroller configuration.
void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_DMA_Init(void);
void MX_I2C1_Init(void);
void MX_I2C2_Init(void);
void MX_RTC_Init(void);
void MX_TIM1_Init(void);
void MX_TIM6_Init(void);
void MX_TIM7_Init(void);
void MX_TIM14_Init(void);
void MX_SPI1_Init(void);
void MX_SPI2_Init(void);
void MX_USART1_UART_Init(void);
void MX_USART2_UART_Init(void);
void MX_ADC_Init(void);
void Start_Timer_6_interrupt(void);

// Start-up and sensor detection.
void main_function(void);
void main_function_wakeup(void);
void Veltor_Start(void);
void Veltor_Reinit(void);
void Start_LCD_Backlight(void);
void Stop_LCD_Backlight(void);

// SD data log ("TData.csv").
FRESULT mount_SD_card(void);
FRESULT open_append(FIL* fp, const char* path);
uint16_t UpdateSDcard(void);
void ReadSDCard(uint16_t record_number);
uint8_t ClearSDcard(void);
// Writes the log's header line for the enabled sensors; returns its length.
uint16_t Write_SD_Header(FIL* fp);
// Renames an existing "TData.csv" to the next kept name ("TData001.csv" on);
// 1 when it was kept.
uint8_t Keep_Previous_Log(void);
// Deletes the lowest-numbered kept log; 1 when one went.
uint8_t Delete_Oldest_Kept_Log(void);

// Power supervision and sleep.
void Read_Adc_and_update_Battery_Status(void);
void Check_Power(void);
void Shut_down_devices_and_make_all_pins_as_input(void);
void change_port_pin_to_input(uint8_t Port_Number, uint16_t GPIO_Pin_number);

// Calendar clock.
void set_date_time(void);
void get_time(void);
uint8_t UPDATE_DATE_TIME(void);

// Cellular and sensor entry points.
uint8_t Start_Modem(void);
uint8_t Connect_Server_LTE(void);
uint8_t Publish_Data_LTE(void);
// The cycle's position, date and time texts and battery voltage, which the
// document and the log's record both carry: each publish reads them first,
// before anything that could stop it sending.
void Read_Position_Time_Battery(void);
// 1 after a wake-up from STOP mode: the rails were off, so the next publish
// (of either link) runs the modem's start dialogue, the GNSS start and its
// link's connection (the Wi-Fi join, time and MQTT) again before it sends.
extern uint8_t modem_restart_flag;
void Restart_Modem(void);
void ALS_Start(void);
void ReadALS(void);
void WaitTillKeyPressed(void);
void Delayms(uint16_t Delay_Period);

// Wi-Fi entry points.
void Connect_WIFI(void);
uint8_t Connect_WIFI_to_Server(void);
uint8_t Publish_Data_Wifi(void);
void Setup_WIFI_Creds_Manually(uint8_t* ssid, uint8_t* password);
void Setup_WIFI_Creds_From_Webpage(void);
// 1 when the user key was held at start-up: the credential page is skipped.
extern uint8_t key_press_return_val;
