#include "stm32f0xx_it.h"

#include "Board_Functions.h"
#include "eg21_functions.h"
#include "main.h"
#include "serial_link.h"
#include "variables.h"
#include "wifi_functions.h"

namespace {

void delay_counter_tick() {
  if (delayms.Start_timer_flag == 1) delayms.current_timer_count = delayms.current_timer_count + 1;
  if (delayms.current_timer_count > delayms.set_timer_count) {
    delayms.current_timer_count = 0;
    delayms.Start_timer_flag = 0;
    delayms.set_timer_count = 0;
  }
}

void blink_tick(uint8_t start_flag, uint16_t& count, uint16_t limit, GPIO_TypeDef* port, uint16_t pin) {
  if (start_flag == 1) count = static_cast<uint16_t>(count + 1);
  if (count > limit) {
    count = 0;
    HAL_GPIO_TogglePin(port, pin);
  }
}

[[noreturn]] void stop_here() {
  for (;;) hal_wait_hint();
}

}  // namespace

extern "C" {

void NMI_Handler(void) { stop_here(); }
void HardFault_Handler(void) { stop_here(); }
void SVC_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) {
  FatFsCnt = static_cast<uint8_t>(FatFsCnt + 1);
  if (FatFsCnt > 9) {
    FatFsCnt = 0;
    SDTimer_Handler();
  }
  HAL_IncTick();
}

void RTC_IRQHandler(void) { HAL_RTC_AlarmIRQHandler(&hrtc); }

void EXTI0_1_IRQHandler(void) { HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_1); }

void EXTI4_15_IRQHandler(void) {
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_7);
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_9);
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_13);
  HAL_GPIO_EXTI_IRQHandler(GPIO_PIN_15);
}

void DMA1_Channel2_3_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_i2c1_rx); }

void I2C1_IRQHandler(void) {
  if (READ_REG(hi2c1.Instance->ISR) & (I2C_ISR_BERR | I2C_ISR_ARLO | I2C_ISR_OVR)) HAL_I2C_ER_IRQHandler(&hi2c1);
  else HAL_I2C_EV_IRQHandler(&hi2c1);
}

void TIM6_IRQHandler(void) {
  if (__HAL_TIM_GET_FLAG(&htim6, TIM_FLAG_UPDATE)) {
    __HAL_TIM_CLEAR_FLAG(&htim6, TIM_FLAG_UPDATE);
    delay_counter_tick();
  }
  HAL_TIM_IRQHandler(&htim6);
}

void TIM7_IRQHandler(void) {
  if (__HAL_TIM_GET_FLAG(&htim7, TIM_FLAG_UPDATE)) {
    __HAL_TIM_CLEAR_FLAG(&htim7, TIM_FLAG_UPDATE);
    serial_frame_tick(eg21);
    serial_frame_tick(wifi);
    blink_tick(LED.Start_Red_Toggle_flag, LED.Temp_red_count, LED.Red_toggle_Count, RED_LED_PORT, RED_LED_PIN);
    blink_tick(LED.Start_Green_Toggle_flag, LED.Temp_green_count, LED.Green_toggle_Count, GREEN_LED_PORT,
               GREEN_LED_PIN);
    blink_tick(LED.Start_Blue_Toggle_flag, LED.Temp_blue_count, LED.Blue_toggle_Count, BLUE_LED_PORT,
               BLUE_LED_PIN);
  }
  HAL_TIM_IRQHandler(&htim7);
}

void TIM14_IRQHandler(void) { HAL_TIM_IRQHandler(&htim14); }

void USART1_IRQHandler(void) { serial_receive_step(eg21, &huart1); }

void USART2_IRQHandler(void) { serial_receive_step(wifi, &huart2); }

void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) {
  switch (GPIO_Pin) {
    case USER_SW_Pin:
      User_Key_Flag = 1;
      if (mains_present_flag == 1) {  // the board may be waking from STOP mode
        SystemClock_Config();
        HAL_ResumeTick();
      }
      break;
    case TOF_INT_Pin:
      tof.Read_tof_flag = 1;
      break;
    case MAINS_INPUT_Pin:
      if (HAL_GPIO_ReadPin(MAINS_INPUT_GPIO_Port, MAINS_INPUT_Pin) == GPIO_PIN_RESET) {
        mains_present_flag = 1;
      } else if (HAL_GPIO_ReadPin(MAINS_INPUT_GPIO_Port, MAINS_INPUT_Pin) == GPIO_PIN_SET) {
        SystemClock_Config();
        HAL_ResumeTick();
        mains_present_flag = 2;
      }
      break;
    default:  // ADXL345_INT_Pin, ADXL371_INT_Pin: nothing
      break;
  }
}

}  // extern "C"

void SDTimer_Handler(void) {
  if (Timer1 > 0) Timer1 = static_cast<uint8_t>(Timer1 - 1);
  if (Timer2 > 0) Timer2 = static_cast<uint8_t>(Timer2 - 1);
}
