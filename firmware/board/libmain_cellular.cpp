// Board-level entry points of the cellular link, the key wait and the
// millisecond wait used by the measurement loop.
#include "Board_Functions.h"
#include "eg21_functions.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "variables.h"

namespace {

// A key held down longer than this (stuck or shorted) no longer holds the
// measurement loop.
constexpr uint32_t kKeyReleaseWaitMs = 60000;

bool key_released() { return HAL_GPIO_ReadPin(USER_SW_GPIO_Port, USER_SW_Pin) == GPIO_PIN_SET; }

}  // namespace

uint8_t Start_Modem(void) {
  Send_String_on_line(2, "Starting Modem.");
  delayms_delay(1000);
  EG21_Init();
  if (eg21.Init_status == 1) {
    Send_String_on_line(2, "Modem Started");
    UPDATE_DATE_TIME();
    return 1;
  }
  Send_String_on_line(2, "Modem Error");
  return 0;
}

uint8_t Connect_Server_LTE(void) {
  Init_Modem_for_mqtt_Connection();
  connect_to_mqtt_server(0);
  return eg21.MQTT_Server_Connection_Status == 9 ? 1 : 0;
}

void Restart_Modem(void) { Start_EG21_module(); }

void WaitTillKeyPressed(void) {
  if (key_released()) return;
  delayms_delay(100);
  if (key_released()) return;
  uint32_t start = HAL_GetTick();
  while (!key_released() && HAL_GetTick() - start < kKeyReleaseWaitMs) hal_wait_hint();
}

void Delayms(uint16_t Delay_Period) { delayms_delay(Delay_Period); }
