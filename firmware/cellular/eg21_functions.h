// The EG21 LTE modem: command channel, power-up and identity, MQTT session,
// telemetry publish, GNSS position and network time.
#pragma once

#include <stdint.h>

#include "hal.h"

#define EG21_UART huart1
#define EG21_RX_BUFFER_SIZE 500

typedef struct {
  volatile uint8_t Receive_data_array[EG21_RX_BUFFER_SIZE];
  volatile uint16_t receive_array_position_counter;
  volatile uint8_t serial_timer;
  volatile uint8_t serial_data_started;
  volatile uint8_t data_received;
  uint8_t Init_status;
  uint8_t IMEI_Number[15];
  uint16_t Signal_strength;
  uint8_t date_array[8];
  uint8_t time_array[8];
  uint8_t GPS_Start_Status;
  uint8_t GPS_Loaction_Receviced_Status;
  uint8_t Latitude_array[15];
  uint8_t Longitude_array[15];
  uint8_t MQTT_Server_Connection_Status;
  uint8_t Time_array[10];
  uint8_t Date_array[10];
  uint8_t Revision_modem[16];
  uint8_t Timeout_start_flag;
  uint8_t CMD_Timeout_counter;
  uint8_t Update_Data_After_Cycle_complete_flag;
  volatile uint16_t Token_ID_Mqtt;
  volatile uint16_t Received_Token_ID_Mqtt;
  volatile uint8_t Token_ID_Mqtt_array[5];
  volatile uint8_t length_send_array[4];
  volatile uint8_t Received_Token_ID_Mqtt_array[5];
} EG21_t;

extern EG21_t eg21;
