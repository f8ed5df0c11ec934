// Where the register blocks the HAL uses sit on the chip's buses (RM0360
// memory map; the Cortex-M0 system control space for SysTick, NVIC and SCB).
// The list is the one place that names a block, its layout and its address;
// each back end turns it into objects through HAL_BLOCK.
#pragma once

#include "hal_blocks.h"

#define HAL_REGISTER_BLOCKS(X)                    \
  X(GPIOA, GPIO_TypeDef, 0x48000000UL)            \
  X(GPIOB, GPIO_TypeDef, 0x48000400UL)            \
  X(GPIOC, GPIO_TypeDef, 0x48000800UL)            \
  X(GPIOD, GPIO_TypeDef, 0x48000C00UL)            \
  X(GPIOF, GPIO_TypeDef, 0x48001400UL)            \
  X(TIM1, TIM_TypeDef, 0x40012C00UL)              \
  X(TIM6, TIM_TypeDef, 0x40001000UL)              \
  X(TIM7, TIM_TypeDef, 0x40001400UL)              \
  X(TIM14, TIM_TypeDef, 0x40002000UL)             \
  X(USART1, USART_TypeDef, 0x40013800UL)          \
  X(USART2, USART_TypeDef, 0x40004400UL)          \
  X(I2C1, I2C_TypeDef, 0x40005400UL)              \
  X(I2C2, I2C_TypeDef, 0x40005800UL)              \
  X(SPI1, SPI_TypeDef, 0x40013000UL)              \
  X(SPI2, SPI_TypeDef, 0x40003800UL)              \
  X(ADC1, ADC_TypeDef, 0x40012400UL)              \
  X(RTC, RTC_TypeDef, 0x40002800UL)               \
  X(RCC, RCC_TypeDef, 0x40021000UL)               \
  X(PWR, PWR_TypeDef, 0x40007000UL)               \
  X(EXTI, EXTI_TypeDef, 0x40010400UL)             \
  X(SYSCFG, SYSCFG_TypeDef, 0x40010000UL)         \
  X(FLASH, FLASH_TypeDef, 0x40022000UL)           \
  X(DMA1, DMA_TypeDef, 0x40020000UL)              \
  X(DMA1_Channel3, DMA_Channel_TypeDef, 0x40020030UL) \
  X(SYSTICK, SysTick_TypeDef, 0xE000E010UL)       \
  X(NVIC, NVIC_TypeDef, 0xE000E100UL)             \
  X(SCB, SCB_TypeDef, 0xE000ED00UL)

#define HAL_BASE_ENUMERATOR(name, type, base) HAL_BASE_##name = base,
enum HalBlockBase : uint32_t { HAL_REGISTER_BLOCKS(HAL_BASE_ENUMERATOR) };
#undef HAL_BASE_ENUMERATOR

// HAL_BLOCK(type, name) is the back end's pointer to a block.
#define GPIOA HAL_BLOCK(GPIO_TypeDef, GPIOA)
#define GPIOB HAL_BLOCK(GPIO_TypeDef, GPIOB)
#define GPIOC HAL_BLOCK(GPIO_TypeDef, GPIOC)
#define GPIOD HAL_BLOCK(GPIO_TypeDef, GPIOD)
#define GPIOF HAL_BLOCK(GPIO_TypeDef, GPIOF)
#define TIM1 HAL_BLOCK(TIM_TypeDef, TIM1)
#define TIM6 HAL_BLOCK(TIM_TypeDef, TIM6)
#define TIM7 HAL_BLOCK(TIM_TypeDef, TIM7)
#define TIM14 HAL_BLOCK(TIM_TypeDef, TIM14)
#define USART1 HAL_BLOCK(USART_TypeDef, USART1)
#define USART2 HAL_BLOCK(USART_TypeDef, USART2)
#define I2C1 HAL_BLOCK(I2C_TypeDef, I2C1)
#define I2C2 HAL_BLOCK(I2C_TypeDef, I2C2)
#define SPI1 HAL_BLOCK(SPI_TypeDef, SPI1)
#define SPI2 HAL_BLOCK(SPI_TypeDef, SPI2)
#define ADC1 HAL_BLOCK(ADC_TypeDef, ADC1)
#define RTC HAL_BLOCK(RTC_TypeDef, RTC)
#define RCC HAL_BLOCK(RCC_TypeDef, RCC)
#define PWR HAL_BLOCK(PWR_TypeDef, PWR)
#define EXTI HAL_BLOCK(EXTI_TypeDef, EXTI)
#define SYSCFG HAL_BLOCK(SYSCFG_TypeDef, SYSCFG)
#define FLASH HAL_BLOCK(FLASH_TypeDef, FLASH)
#define DMA1 HAL_BLOCK(DMA_TypeDef, DMA1)
#define DMA1_Channel3 HAL_BLOCK(DMA_Channel_TypeDef, DMA1_Channel3)
#define SYSTICK HAL_BLOCK(SysTick_TypeDef, SYSTICK)
#define NVIC HAL_BLOCK(NVIC_TypeDef, NVIC)
#define SCB HAL_BLOCK(SCB_TypeDef, SCB)
