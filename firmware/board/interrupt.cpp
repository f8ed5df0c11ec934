#include "interrupt.h"

#include "main.h"
#include "variables.h"

void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) {
  if (htim != &htim14) return;
  uint16_t ms = static_cast<uint16_t>(user1msec + 1);
  if (ms > 9) {
    user1msec = 0;
    user10msec = static_cast<uint16_t>(user10msec + 1);
  } else {
    user1msec = ms;
  }
}
