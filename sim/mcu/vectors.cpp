// The vector table, as the chip's start-up file lays it out: each entry is
// the firmware's handler of that name when it has one.
#include "mcu.h"

#define WEAK_HANDLER(name) extern "C" __attribute__((weak)) void name();
WEAK_HANDLER(SysTick_Handler)
WEAK_HANDLER(WWDG_IRQHandler)
WEAK_HANDLER(RTC_IRQHandler)
WEAK_HANDLER(FLASH_IRQHandler)
WEAK_HANDLER(RCC_IRQHandler)
WEAK_HANDLER(EXTI0_1_IRQHandler)
WEAK_HANDLER(EXTI2_3_IRQHandler)
WEAK_HANDLER(EXTI4_15_IRQHandler)
WEAK_HANDLER(DMA1_Channel1_IRQHandler)
WEAK_HANDLER(DMA1_Channel2_3_IRQHandler)
WEAK_HANDLER(DMA1_Channel4_5_IRQHandler)
WEAK_HANDLER(ADC1_IRQHandler)
WEAK_HANDLER(TIM1_BRK_UP_TRG_COM_IRQHandler)
WEAK_HANDLER(TIM1_CC_IRQHandler)
WEAK_HANDLER(TIM3_IRQHandler)
WEAK_HANDLER(TIM6_IRQHandler)
WEAK_HANDLER(TIM7_IRQHandler)
WEAK_HANDLER(TIM14_IRQHandler)
WEAK_HANDLER(TIM15_IRQHandler)
WEAK_HANDLER(TIM16_IRQHandler)
WEAK_HANDLER(TIM17_IRQHandler)
WEAK_HANDLER(I2C1_IRQHandler)
WEAK_HANDLER(I2C2_IRQHandler)
WEAK_HANDLER(SPI1_IRQHandler)
WEAK_HANDLER(SPI2_IRQHandler)
WEAK_HANDLER(USART1_IRQHandler)
WEAK_HANDLER(USART2_IRQHandler)
WEAK_HANDLER(USART3_4_IRQHandler)
WEAK_HANDLER(USB_IRQHandler)

namespace sim {

void install_default_vectors(Mcu& mcu) {
  struct Entry {
    int irq;
    Mcu::Handler handler;
  };
  const Entry table[] = {
      {-1, SysTick_Handler},
      {0, WWDG_IRQHandler},
      {2, RTC_IRQHandler},
      {3, FLASH_IRQHandler},
      {4, RCC_IRQHandler},
      {5, EXTI0_1_IRQHandler},
      {6, EXTI2_3_IRQHandler},
      {7, EXTI4_15_IRQHandler},
      {9, DMA1_Channel1_IRQHandler},
      {10, DMA1_Channel2_3_IRQHandler},
      {11, DMA1_Channel4_5_IRQHandler},
      {12, ADC1_IRQHandler},
      {13, TIM1_BRK_UP_TRG_COM_IRQHandler},
      {14, TIM1_CC_IRQHandler},
      {16, TIM3_IRQHandler},
      {17, TIM6_IRQHandler},
      {18, TIM7_IRQHandler},
      {19, TIM14_IRQHandler},
      {20, TIM15_IRQHandler},
      {21, TIM16_IRQHandler},
      {22, TIM17_IRQHandler},
      {23, I2C1_IRQHandler},
      {24, I2C2_IRQHandler},
      {25, SPI1_IRQHandler},
      {26, SPI2_IRQHandler},
      {27, USART1_IRQHandler},
      {28, USART2_IRQHandler},
      {29, USART3_4_IRQHandler},
      {31, USB_IRQHandler},
  };
  for (const auto& e : table) mcu.set_vector(e.irq, e.handler);
}

}  // namespace sim
