// The exceptions and interrupts of the STM32F070RB and the name of the
// handler each one runs. Positions come from IRQn_Type (vector = 16 + IRQn),
// the one list of interrupt numbers; a test checks them against the chip's
// register description.
#pragma once

#include "hal.h"

// Calls the macro passed as X once per entry with an interrupt number and a handler name, so one
// list can produce declarations, table slots or checks alike. The number, not the place in the
// list, fixes the slot: RTC_IRQn is 2 and lands in vector 18, while SysTick_IRQn is -1 and lands
// in 15. The initial stack pointer and the reset vector, slots 0 and 1, are not listed, and unused
// numbers such as 1 are simply absent, so a table built from this must deal with both. Entries
// carry no separator, so X supplies its own comma or semicolon. A new entry needs a trailing
// backslash unless it is the last.
#define HAL_VECTORS(X)                                       \
  X(NonMaskableInt_IRQn, NMI_Handler)                        \
  X(HardFault_IRQn, HardFault_Handler)                       \
  X(SVC_IRQn, SVC_Handler)                                   \
  X(PendSV_IRQn, PendSV_Handler)                             \
  X(SysTick_IRQn, SysTick_Handler)                           \
  X(WWDG_IRQn, WWDG_IRQHandler)                              \
  X(RTC_IRQn, RTC_IRQHandler)                                \
  X(FLASH_IRQn, FLASH_IRQHandler)                            \
  X(RCC_IRQn, RCC_IRQHandler)                                \
  X(EXTI0_1_IRQn, EXTI0_1_IRQHandler)                        \
  X(EXTI2_3_IRQn, EXTI2_3_IRQHandler)                        \
  X(EXTI4_15_IRQn, EXTI4_15_IRQHandler)                      \
  X(DMA1_Channel1_IRQn, DMA1_Channel1_IRQHandler)            \
  X(DMA1_Channel2_3_IRQn, DMA1_Channel2_3_IRQHandler)        \
  X(DMA1_Channel4_5_IRQn, DMA1_Channel4_5_IRQHandler)        \
  X(ADC1_IRQn, ADC1_IRQHandler)                              \
  X(TIM1_BRK_UP_TRG_COM_IRQn, TIM1_BRK_UP_TRG_COM_IRQHandler) \
  X(TIM1_CC_IRQn, TIM1_CC_IRQHandler)                        \
  X(TIM3_IRQn, TIM3_IRQHandler)                              \
  X(TIM6_IRQn, TIM6_IRQHandler)                              \
  X(TIM7_IRQn, TIM7_IRQHandler)                              \
  X(TIM14_IRQn, TIM14_IRQHandler)                            \
  X(TIM15_IRQn, TIM15_IRQHandler)                            \
  X(TIM16_IRQn, TIM16_IRQHandler)                            \
  X(TIM17_IRQn, TIM17_IRQHandler)                            \
  X(I2C1_IRQn, I2C1_IRQHandler)                              \
  X(I2C2_IRQn, I2C2_IRQHandler)                              \
  X(SPI1_IRQn, SPI1_IRQHandler)                              \
  X(SPI2_IRQn, SPI2_IRQHandler)                              \
  X(USART1_IRQn, USART1_IRQHandler)                          \
  X(USART2_IRQn, USART2_IRQHandler)                          \
  X(USART3_4_IRQn, USART3_4_IRQHandler)                      \
  X(USB_IRQn, USB_IRQHandler)
