// The Wi-Fi module: command channel, network join, credential portal, SNTP
// and MQTT publishing.
#pragma once

#include <stdint.h>

#include "hal.h"

#define WIFI_UART huart2
#define WIFI_RX_BUFFER_SIZE 1020

typedef struct {
  volatile uint8_t Receive_data_array[WIFI_RX_BUFFER_SIZE];
  volatile uint16_t receive_array_position_counter;
  volatile uint8_t serial_timer;
  volatile uint8_t serial_data_started;
  volatile uint8_t data_received;
  volatile uint8_t upload_webpage;
  volatile uint8_t wifi_connection_status;
  volatile uint8_t counter_for_send_string_wifi;
  volatile uint8_t send_Data_on_wifi_flag;
  volatile uint8_t mac_id[18];
  volatile uint8_t SSID[25];
  volatile uint8_t SSID_Length;
  volatile uint8_t Password_length;
  volatile uint8_t Password[25];
  volatile uint8_t connection_network_status;
  volatile uint8_t wifi_connection_retry;
  volatile uint8_t connect_mqtt_through_modem_flag;
  volatile uint8_t toggle_screens;
  volatile uint16_t toggle_screens_counter;
  volatile uint8_t start_toggle_screen_counter;
  volatile uint8_t hold_screen_flag;
  volatile uint8_t start_timer_for_reconnetion;
  volatile uint8_t sec_counter;
  volatile uint8_t min_counter;
  volatile uint16_t timer_reconnection_count;
  volatile uint8_t state_for_reconnection_flag;
  volatile uint8_t break_command;
  volatile uint8_t sig_strength;
} WIFI_t;

extern WIFI_t wifi;
