// Register blocks of the STM32F070RB at their bus addresses (checked against
// the maker's register description by a host test).
#pragma once

#include <stdint.h>

#define HAL_REG volatile uint32_t

typedef struct {
  HAL_REG MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR;
  HAL_REG AFR[2];
  HAL_REG BRR;
} GPIO_TypeDef;

typedef struct {
  HAL_REG CR1, CR2, SMCR, DIER, SR, EGR, CCMR1, CCMR2, CCER, CNT, PSC, ARR, RCR;
  HAL_REG CCR1, CCR2, CCR3, CCR4, BDTR, DCR, DMAR;
} TIM_TypeDef;

typedef struct {
  HAL_REG CR1, CR2, CR3, BRR, GTPR, RTOR, RQR, ISR, ICR, RDR, TDR;
} USART_TypeDef;

typedef struct {
  HAL_REG CR1, CR2, OAR1, OAR2, TIMINGR, TIMEOUTR, ISR, ICR, PECR, RXDR, TXDR;
} I2C_TypeDef;

typedef struct {
  HAL_REG CR1, CR2, SR, DR, CRCPR, RXCRCR, TXCRCR;
} SPI_TypeDef;

typedef struct {
  HAL_REG ISR, IER, CR, CFGR1, CFGR2, SMPR;
  HAL_REG RESERVED1[2];
  HAL_REG TR;
  HAL_REG RESERVED2;
  HAL_REG CHSELR;
  HAL_REG RESERVED3[5];
  HAL_REG DR;
} ADC_TypeDef;

typedef struct {
  HAL_REG TR, DR, CR, ISR, PRER;
  HAL_REG RESERVED0[2];
  HAL_REG ALRMAR;
  HAL_REG RESERVED1;
  HAL_REG WPR, SSR, SHIFTR, TSTR, TSDR, TSSSR, CALR, TAFCR, ALRMASSR;
  HAL_REG RESERVED2[2];
  HAL_REG BKP0R, BKP1R, BKP2R, BKP3R, BKP4R;
} RTC_TypeDef;

typedef struct {
  HAL_REG CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR, AHBRSTR, CFGR2, CFGR3, CR2;
} RCC_TypeDef;

typedef struct {
  HAL_REG CR, CSR;
} PWR_TypeDef;

typedef struct {
  HAL_REG IMR, EMR, RTSR, FTSR, SWIER, PR;
} EXTI_TypeDef;

typedef struct {
  HAL_REG CCR, CNDTR, CPAR, CMAR;
} DMA_Channel_TypeDef;

#define GPIOA   ((GPIO_TypeDef *)0x48000000UL)
#define GPIOB   ((GPIO_TypeDef *)0x48000400UL)
#define GPIOC   ((GPIO_TypeDef *)0x48000800UL)
#define GPIOD   ((GPIO_TypeDef *)0x48000C00UL)
#define GPIOF   ((GPIO_TypeDef *)0x48001400UL)
#define TIM1    ((TIM_TypeDef *)0x40012C00UL)
#define TIM6    ((TIM_TypeDef *)0x40001000UL)
#define TIM7    ((TIM_TypeDef *)0x40001400UL)
#define TIM14   ((TIM_TypeDef *)0x40002000UL)
#define USART1  ((USART_TypeDef *)0x40013800UL)
#define USART2  ((USART_TypeDef *)0x40004400UL)
#define I2C1    ((I2C_TypeDef *)0x40005400UL)
#define I2C2    ((I2C_TypeDef *)0x40005800UL)
#define SPI1    ((SPI_TypeDef *)0x40013000UL)
#define SPI2    ((SPI_TypeDef *)0x40003800UL)
#define ADC1    ((ADC_TypeDef *)0x40012400UL)
#define RTC     ((RTC_TypeDef *)0x40002800UL)
#define RCC     ((RCC_TypeDef *)0x40021000UL)
#define PWR     ((PWR_TypeDef *)0x40007000UL)
#define EXTI    ((EXTI_TypeDef *)0x40010400UL)
#define DMA1_Channel3 ((DMA_Channel_TypeDef *)0x40020030UL)
