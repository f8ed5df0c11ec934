// Register block layouts of the STM32F0x0 peripherals and the Cortex-M0
// core blocks the HAL uses, from RM0360 and the ARMv6-M architecture manual.
// HAL_REG is the back end's register type (a volatile word on the chip, a
// register object that reaches the models on the simulated board); both are
// one word wide, so offsets are the same on both.
#pragma once

#include <stdint.h>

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
  HAL_REG RESERVED4[177];
  HAL_REG CCR;  // common configuration, offset 0x308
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
  HAL_REG CFGR1;
  HAL_REG RESERVED0;
  HAL_REG EXTICR[4];
  HAL_REG CFGR2;
} SYSCFG_TypeDef;

typedef struct {
  HAL_REG ACR, KEYR, OPTKEYR, SR, CR, AR;
  HAL_REG RESERVED0;
  HAL_REG OBR, WRPR;
} FLASH_TypeDef;

typedef struct {
  HAL_REG ISR, IFCR;
} DMA_TypeDef;

typedef struct {
  HAL_REG CCR, CNDTR, CPAR, CMAR;
} DMA_Channel_TypeDef;

typedef struct {
  HAL_REG CTRL, LOAD, VAL, CALIB;
} SysTick_TypeDef;

typedef struct {
  HAL_REG ISER;
  HAL_REG RESERVED0[31];
  HAL_REG ICER;
  HAL_REG RESERVED1[31];
  HAL_REG ISPR;
  HAL_REG RESERVED2[31];
  HAL_REG ICPR;
  HAL_REG RESERVED3[95];
  HAL_REG IPR[8];
} NVIC_TypeDef;

typedef struct {
  HAL_REG CPUID, ICSR;
  HAL_REG RESERVED0;
  HAL_REG AIRCR, SCR, CCR;
  HAL_REG RESERVED1;
  HAL_REG SHPR[2];
  HAL_REG SHCSR;
} SCB_TypeDef;
