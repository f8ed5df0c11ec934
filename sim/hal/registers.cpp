// The register blocks the firmware sees, each field routed to its model.
#include "backend.h"

#define R(id, off) HostReg{id, off}
#define GPIO_BLOCK(id)                                                                                     \
  {R(id, 0x00), R(id, 0x04), R(id, 0x08), R(id, 0x0C), R(id, 0x10), R(id, 0x14), R(id, 0x18), R(id, 0x1C), \
   {R(id, 0x20), R(id, 0x24)}, R(id, 0x28)}
#define TIM_BLOCK(id)                                                                                      \
  {R(id, 0x00), R(id, 0x04), R(id, 0x08), R(id, 0x0C), R(id, 0x10), R(id, 0x14), R(id, 0x18), R(id, 0x1C), \
   R(id, 0x20), R(id, 0x24), R(id, 0x28), R(id, 0x2C), R(id, 0x30), R(id, 0x34), R(id, 0x38), R(id, 0x3C), \
   R(id, 0x40), R(id, 0x44), R(id, 0x48), R(id, 0x4C)}
#define USART_BLOCK(id)                                                                                    \
  {R(id, 0x00), R(id, 0x04), R(id, 0x08), R(id, 0x0C), R(id, 0x10), R(id, 0x14), R(id, 0x18), R(id, 0x1C), \
   R(id, 0x20), R(id, 0x24), R(id, 0x28)}
#define I2C_BLOCK(id)                                                                                      \
  {R(id, 0x00), R(id, 0x04), R(id, 0x08), R(id, 0x0C), R(id, 0x10), R(id, 0x14), R(id, 0x18), R(id, 0x1C), \
   R(id, 0x20), R(id, 0x24), R(id, 0x28)}
#define SPI_BLOCK(id) \
  {R(id, 0x00), R(id, 0x04), R(id, 0x08), R(id, 0x0C), R(id, 0x10), R(id, 0x14), R(id, 0x18)}

GPIO_TypeDef hal_gpioa = GPIO_BLOCK(HAL_ID_GPIOA);
GPIO_TypeDef hal_gpiob = GPIO_BLOCK(HAL_ID_GPIOB);
GPIO_TypeDef hal_gpioc = GPIO_BLOCK(HAL_ID_GPIOC);
GPIO_TypeDef hal_gpiod = GPIO_BLOCK(HAL_ID_GPIOD);
GPIO_TypeDef hal_gpiof = GPIO_BLOCK(HAL_ID_GPIOF);
TIM_TypeDef hal_tim1 = TIM_BLOCK(HAL_ID_TIM1);
TIM_TypeDef hal_tim6 = TIM_BLOCK(HAL_ID_TIM6);
TIM_TypeDef hal_tim7 = TIM_BLOCK(HAL_ID_TIM7);
TIM_TypeDef hal_tim14 = TIM_BLOCK(HAL_ID_TIM14);
USART_TypeDef hal_usart1 = USART_BLOCK(HAL_ID_USART1);
USART_TypeDef hal_usart2 = USART_BLOCK(HAL_ID_USART2);
I2C_TypeDef hal_i2c1 = I2C_BLOCK(HAL_ID_I2C1);
I2C_TypeDef hal_i2c2 = I2C_BLOCK(HAL_ID_I2C2);
SPI_TypeDef hal_spi1 = SPI_BLOCK(HAL_ID_SPI1);
SPI_TypeDef hal_spi2 = SPI_BLOCK(HAL_ID_SPI2);
ADC_TypeDef hal_adc1 = {R(HAL_ID_ADC1, 0x00), R(HAL_ID_ADC1, 0x04), R(HAL_ID_ADC1, 0x08),
                        R(HAL_ID_ADC1, 0x0C), R(HAL_ID_ADC1, 0x10), R(HAL_ID_ADC1, 0x14),
                        R(HAL_ID_ADC1, 0x20), R(HAL_ID_ADC1, 0x28), R(HAL_ID_ADC1, 0x40)};
RTC_TypeDef hal_rtc = {R(HAL_ID_RTC, 0x00), R(HAL_ID_RTC, 0x04), R(HAL_ID_RTC, 0x08), R(HAL_ID_RTC, 0x0C),
                       R(HAL_ID_RTC, 0x10), R(HAL_ID_RTC, 0x1C), R(HAL_ID_RTC, 0x24), R(HAL_ID_RTC, 0x28)};
RCC_TypeDef hal_rcc = {R(HAL_ID_RCC, 0x00), R(HAL_ID_RCC, 0x04), R(HAL_ID_RCC, 0x08), R(HAL_ID_RCC, 0x0C),
                       R(HAL_ID_RCC, 0x10), R(HAL_ID_RCC, 0x14), R(HAL_ID_RCC, 0x18), R(HAL_ID_RCC, 0x1C),
                       R(HAL_ID_RCC, 0x20), R(HAL_ID_RCC, 0x24), R(HAL_ID_RCC, 0x28), R(HAL_ID_RCC, 0x2C),
                       R(HAL_ID_RCC, 0x30), R(HAL_ID_RCC, 0x34)};
PWR_TypeDef hal_pwr = {R(HAL_ID_PWR, 0x00), R(HAL_ID_PWR, 0x04)};
EXTI_TypeDef hal_exti = {R(HAL_ID_EXTI, 0x00), R(HAL_ID_EXTI, 0x04), R(HAL_ID_EXTI, 0x08),
                         R(HAL_ID_EXTI, 0x0C), R(HAL_ID_EXTI, 0x10), R(HAL_ID_EXTI, 0x14)};
DMA_Channel_TypeDef hal_dma1_ch3 = {R(HAL_ID_DMA1_CH3, 0x00), R(HAL_ID_DMA1_CH3, 0x04),
                                    R(HAL_ID_DMA1_CH3, 0x08), R(HAL_ID_DMA1_CH3, 0x0C)};

static_assert(static_cast<int>(HAL_CLK_RTC) == static_cast<int>(sim::Gate::Rtc), "clock gate lists agree");

namespace sim {

Peripheral* peripheral_by_id(uint16_t id) {
  Mcu& m = M();
  switch (id) {
    case HAL_ID_GPIOA: return &m.gpioa;
    case HAL_ID_GPIOB: return &m.gpiob;
    case HAL_ID_GPIOC: return &m.gpioc;
    case HAL_ID_GPIOD: return &m.gpiod;
    case HAL_ID_GPIOF: return &m.gpiof;
    case HAL_ID_TIM1: return &m.tim1;
    case HAL_ID_TIM6: return &m.tim6;
    case HAL_ID_TIM7: return &m.tim7;
    case HAL_ID_TIM14: return &m.tim14;
    case HAL_ID_USART1: return &m.usart1;
    case HAL_ID_USART2: return &m.usart2;
    case HAL_ID_I2C1: return &m.i2c1;
    case HAL_ID_I2C2: return &m.i2c2;
    case HAL_ID_SPI1: return &m.spi1;
    case HAL_ID_SPI2: return &m.spi2;
    case HAL_ID_ADC1: return &m.adc;
    case HAL_ID_RTC: return &m.rtc;
    case HAL_ID_RCC: return &m.rcc;
    case HAL_ID_EXTI: return &m.exti;
    default: return nullptr;
  }
}

}  // namespace sim

uint32_t hal_host_reg_read(uint16_t periph, uint16_t offset) {
  sim::M().spend(sim::Mcu::kRegisterAccessCycles);
  sim::Peripheral* p = sim::peripheral_by_id(periph);
  return p ? p->read(offset) : 0;
}

void hal_host_reg_write(uint16_t periph, uint16_t offset, uint32_t value) {
  sim::M().spend(sim::Mcu::kRegisterAccessCycles);
  if (sim::Peripheral* p = sim::peripheral_by_id(periph)) p->write(offset, value);
}
