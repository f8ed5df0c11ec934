// Indicator LEDs (lit by a low level), power rails and the millisecond wait.
#include "global_functions.h"

#include "main.h"
#include "variables.h"

void Blue_ON(void) { HAL_GPIO_WritePin(LED1_GPIO_Port, LED1_Pin, GPIO_PIN_RESET); }
void Blue_OFF(void) { HAL_GPIO_WritePin(LED1_GPIO_Port, LED1_Pin, GPIO_PIN_SET); }
void Red_ON(void) { HAL_GPIO_WritePin(LED2_GPIO_Port, LED2_Pin, GPIO_PIN_RESET); }
void Red_OFF(void) { HAL_GPIO_WritePin(LED2_GPIO_Port, LED2_Pin, GPIO_PIN_SET); }
void Green_ON(void) { HAL_GPIO_WritePin(LED3_GPIO_Port, LED3_Pin, GPIO_PIN_RESET); }
void Green_OFF(void) { HAL_GPIO_WritePin(LED3_GPIO_Port, LED3_Pin, GPIO_PIN_SET); }

void All_Led_Off(void) {
  HAL_GPIO_WritePin(LED1_GPIO_Port, LED1_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(LED2_GPIO_Port, LED2_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(LED3_GPIO_Port, LED3_Pin, GPIO_PIN_SET);
}

void Enable_Power_On_Board(void) {
  HAL_GPIO_WritePin(EN_PWR_GPIO_Port, EN_PWR_Pin, GPIO_PIN_SET);
  HAL_GPIO_WritePin(EN_4V_GPIO_Port, EN_4V_Pin, GPIO_PIN_SET);
}

void Disable_Power_On_Board(void) {
  HAL_GPIO_WritePin(EN_PWR_GPIO_Port, EN_PWR_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(EN_4V_GPIO_Port, EN_4V_Pin, GPIO_PIN_RESET);
}

void delayms_delay(uint32_t set_time) {
  // Without the TIM6 update interrupt the flag would never drop.
  if ((READ_REG(TIM6->CR1) & TIM_CR1_CEN) == 0 || (READ_REG(TIM6->DIER) & TIM_DIER_UIE) == 0) return;
  // The flag goes last, so the tick never counts against a half-set record.
  delayms.Start_timer_flag = 0;
  delayms.current_timer_count = 0;
  delayms.set_timer_count = set_time;
  delayms.Start_timer_flag = 1;
  while (delayms.Start_timer_flag == 1) hal_wait_hint();
}
