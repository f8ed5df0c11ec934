// Register blocks of the simulated microcontroller. Each field is a handle
// whose reads and writes reach the peripheral model, so firmware that pokes
// registers behaves as on the chip (reading RDR clears RXNE, writing ODR moves
// pins). The field order and names match the chip's blocks.
#pragma once

#include <stdint.h>

enum HalPeripheralId : uint16_t {
  HAL_ID_GPIOA, HAL_ID_GPIOB, HAL_ID_GPIOC, HAL_ID_GPIOD, HAL_ID_GPIOF,
  HAL_ID_TIM1, HAL_ID_TIM6, HAL_ID_TIM7, HAL_ID_TIM14,
  HAL_ID_USART1, HAL_ID_USART2,
  HAL_ID_I2C1, HAL_ID_I2C2,
  HAL_ID_SPI1, HAL_ID_SPI2,
  HAL_ID_ADC1, HAL_ID_RTC, HAL_ID_RCC, HAL_ID_PWR, HAL_ID_EXTI, HAL_ID_DMA1_CH3,
  HAL_ID_COUNT
};

uint32_t hal_host_reg_read(uint16_t periph, uint16_t offset);
void hal_host_reg_write(uint16_t periph, uint16_t offset, uint32_t value);

struct HostReg {
  uint16_t periph;
  uint16_t offset;

  operator uint32_t() const { return hal_host_reg_read(periph, offset); }
  HostReg &operator=(uint32_t v) { hal_host_reg_write(periph, offset, v); return *this; }
  HostReg &operator=(const HostReg &) = delete;
  HostReg &operator|=(uint32_t v) { return *this = (uint32_t(*this) | v); }
  HostReg &operator&=(uint32_t v) { return *this = (uint32_t(*this) & v); }
  HostReg &operator^=(uint32_t v) { return *this = (uint32_t(*this) ^ v); }
};

struct GPIO_TypeDef {
  HostReg MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR;
  HostReg AFR[2];
  HostReg BRR;
};

struct TIM_TypeDef {
  HostReg CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
  HostReg CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
};

struct USART_TypeDef {
  HostReg CR1, CR2, CR3, BRR, GTPR, RTOR, RQR, ISR, ICR, RDR, TDR;
};

struct I2C_TypeDef {
  HostReg CR1, CR2, OAR1, OAR2, TIMINGR, TIMEOUTR, ISR, ICR, PECR, RXDR, TXDR;
};

struct SPI_TypeDef {
  HostReg CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR;
};

struct ADC_TypeDef {
  HostReg ISR, IER, CR, CFGR1, CFGR2, SMPR, TR, CHSELR, DR;
};

struct RTC_TypeDef {
  HostReg TR, DR, CR, ISR, PRER, ALRMAR, WPR, SSR;
};

struct RCC_TypeDef {
  HostReg CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR, AHBRSTR, CFGR2, CFGR3, CR2;
};

struct PWR_TypeDef {
  HostReg CR, CSR;
};

struct EXTI_TypeDef {
  HostReg IMR, EMR, RTSR, FTSR, SWIER, PR;
};

struct DMA_Channel_TypeDef {
  HostReg CCR, CNDTR, CPAR, CMAR;
};

extern GPIO_TypeDef hal_gpioa, hal_gpiob, hal_gpioc, hal_gpiod, hal_gpiof;
extern TIM_TypeDef hal_tim1, hal_tim6, hal_tim7, hal_tim14;
extern USART_TypeDef hal_usart1, hal_usart2;
extern I2C_TypeDef hal_i2c1, hal_i2c2;
extern SPI_TypeDef hal_spi1, hal_spi2;
extern ADC_TypeDef hal_adc1;
extern RTC_TypeDef hal_rtc;
extern RCC_TypeDef hal_rcc;
extern PWR_TypeDef hal_pwr;
extern EXTI_TypeDef hal_exti;
extern DMA_Channel_TypeDef hal_dma1_ch3;

#define GPIOA   (&hal_gpioa)
#define GPIOB   (&hal_gpiob)
#define GPIOC   (&hal_gpioc)
#define GPIOD   (&hal_gpiod)
#define GPIOF   (&hal_gpiof)
#define TIM1    (&hal_tim1)
#define TIM6    (&hal_tim6)
#define TIM7    (&hal_tim7)
#define TIM14   (&hal_tim14)
#define USART1  (&hal_usart1)
#define USART2  (&hal_usart2)
#define I2C1    (&hal_i2c1)
#define I2C2    (&hal_i2c2)
#define SPI1    (&hal_spi1)
#define SPI2    (&hal_spi2)
#define ADC1    (&hal_adc1)
#define RTC     (&hal_rtc)
#define RCC     (&hal_rcc)
#define PWR     (&hal_pwr)
#define EXTI    (&hal_exti)
#define DMA1_Channel3 (&hal_dma1_ch3)
