// Register bit positions of the STM32F0x0 peripherals the firmware touches
// directly. Both back ends share them; only the register blocks differ.
#pragma once

#include <stdint.h>

// USART
#define USART_CR1_UE      (1U << 0)
#define USART_CR1_RE      (1U << 2)
#define USART_CR1_TE      (1U << 3)
#define USART_CR1_RXNEIE  (1U << 5)
#define USART_CR1_TCIE    (1U << 6)
#define USART_CR1_TXEIE   (1U << 7)
#define USART_CR3_OVRDIS  (1U << 12)
#define USART_ISR_FE      (1U << 1)
#define USART_ISR_ORE     (1U << 3)
#define USART_ISR_RXNE    (1U << 5)
#define USART_ISR_TC      (1U << 6)
#define USART_ISR_TXE     (1U << 7)
#define USART_ICR_FECF    (1U << 1)
#define USART_ICR_ORECF   (1U << 3)
#define USART_ICR_TCCF    (1U << 6)

// Basic and advanced timers
#define TIM_CR1_CEN   (1U << 0)
#define TIM_CR1_URS   (1U << 2)
#define TIM_CR1_ARPE  (1U << 7)
#define TIM_DIER_UIE  (1U << 0)
#define TIM_SR_UIF    (1U << 0)
#define TIM_EGR_UG    (1U << 0)

// I2C
#define I2C_ISR_NACKF (1U << 4)
#define I2C_ISR_BERR  (1U << 8)
#define I2C_ISR_ARLO  (1U << 9)
#define I2C_ISR_OVR   (1U << 10)

// RCC enable bits
#define RCC_AHBENR_DMAEN       (1U << 0)
#define RCC_AHBENR_GPIOAEN     (1U << 17)
#define RCC_AHBENR_GPIOBEN     (1U << 18)
#define RCC_AHBENR_GPIOCEN     (1U << 19)
#define RCC_AHBENR_GPIODEN     (1U << 20)
#define RCC_AHBENR_GPIOFEN     (1U << 22)
#define RCC_APB2ENR_SYSCFGEN   (1U << 0)
#define RCC_APB2ENR_ADCEN      (1U << 9)
#define RCC_APB2ENR_TIM1EN     (1U << 11)
#define RCC_APB2ENR_SPI1EN     (1U << 12)
#define RCC_APB2ENR_USART1EN   (1U << 14)
#define RCC_APB1ENR_TIM6EN     (1U << 4)
#define RCC_APB1ENR_TIM7EN     (1U << 5)
#define RCC_APB1ENR_TIM14EN    (1U << 8)
#define RCC_APB1ENR_SPI2EN     (1U << 14)
#define RCC_APB1ENR_USART2EN   (1U << 17)
#define RCC_APB1ENR_I2C1EN     (1U << 21)
#define RCC_APB1ENR_I2C2EN     (1U << 22)
#define RCC_APB1ENR_PWREN      (1U << 28)
#define RCC_BDCR_RTCEN         (1U << 15)

// READ_REG and WRITE_REG come with the back end's register blocks.
#define SET_BIT(REG, BIT)     ((REG) |= (BIT))
#define CLEAR_BIT(REG, BIT)   ((REG) &= ~(BIT))
#define READ_BIT(REG, BIT)    (READ_REG(REG) & (BIT))
