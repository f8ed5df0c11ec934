// The microcontroller interface the firmware is written against: the
// operations, handles, types and constants of the STM32F0 HAL and Cortex-M0
// core that the board uses, declared in our own words. A back end (the
// simulated board or the register-level target) supplies the definitions and
// the register blocks in its own "hal_registers.h".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hal_bits.h"
#include "hal_intrinsics.h"
#include "hal_registers.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status and common ------------------------------------------------ */

typedef enum { HAL_OK = 0x00, HAL_ERROR = 0x01, HAL_BUSY = 0x02, HAL_TIMEOUT = 0x03 } HAL_StatusTypeDef;
typedef enum { HAL_UNLOCKED = 0x00, HAL_LOCKED = 0x01 } HAL_LockTypeDef;
// Evaluates to 1, so either enumerator can be stored straight into the uint32_t configuration
// fields and tested as a truth value.
typedef enum { DISABLE = 0, ENABLE = !DISABLE } FunctionalState;
typedef enum { RESET = 0, SET = !RESET } FlagStatus;

// The largest uint32_t. By the STM32 HAL's convention a Timeout of this value means wait without
// limit, not wait for 4294967295 ticks.
#define HAL_MAX_DELAY 0xFFFFFFFFU
// Evaluates X once and discards it, which quiets the warning for an unused parameter; side effects
// in X still happen.
#define UNUSED(X) (void)(X)

/* ---- Core: interrupts, system tick, hints -------------------------------- */

typedef enum {
  // Negative numbers are core exceptions, the rest are lines of the interrupt controller. Adding
  // 16 gives the slot in the vector table: HardFault_IRQn is -13 + 16 = 3, SysTick_IRQn 15,
  // WWDG_IRQn 16. The values are fixed by the chip, and the gaps are numbers not named here.
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  SVC_IRQn = -5,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  RTC_IRQn = 2,
  FLASH_IRQn = 3,
  RCC_IRQn = 4,
  EXTI0_1_IRQn = 5,
  EXTI2_3_IRQn = 6,
  EXTI4_15_IRQn = 7,
  DMA1_Channel1_IRQn = 9,
  // Channels 2 and 3 share this vector, as do 4 and 5 the next, so the handler has to serve both
  // DMA handles if both channels are in use.
  DMA1_Channel2_3_IRQn = 10,
  DMA1_Channel4_5_IRQn = 11,
  ADC1_IRQn = 12,
  TIM1_BRK_UP_TRG_COM_IRQn = 13,
  TIM1_CC_IRQn = 14,
  TIM3_IRQn = 16,
  TIM6_IRQn = 17,
  TIM7_IRQn = 18,
  TIM14_IRQn = 19,
  TIM15_IRQn = 20,
  TIM16_IRQn = 21,
  TIM17_IRQn = 22,
  I2C1_IRQn = 23,
  I2C2_IRQn = 24,
  SPI1_IRQn = 25,
  SPI2_IRQn = 26,
  USART1_IRQn = 27,
  USART2_IRQn = 28,
  USART3_4_IRQn = 29,
  USB_IRQn = 31
} IRQn_Type;

/* The core intrinsics (__disable_irq, __enable_irq, __NOP, __WFI, __DSB,
   __ISB) and hal_wait_hint come with the back end's "hal_intrinsics.h".
   hal_wait_hint is called in the body of a busy wait for a flag that only an
   interrupt changes: on the chip it does nothing; a simulated board skips
   ahead to the next thing that can happen. */
void NVIC_EnableIRQ(IRQn_Type irq);
// Masks the line in the interrupt controller only; the peripheral keeps raising its flag, and a
// request that becomes pending meanwhile is taken once the line is enabled again.
void NVIC_DisableIRQ(IRQn_Type irq);

// Core clock in hertz by CMSIS convention. Tick and delay calculations based on it hold only while
// it agrees with the clock tree, so a clock change has to bring it up to date.
extern uint32_t SystemCoreClock;
// By CMSIS convention the startup code calls this before main, so it must not rely on anything
// main sets up.
void SystemInit(void);

// By HAL convention this comes first in main: it starts the tick that the timeouts count on and
// calls HAL_MspInit for board-wide setup.
HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
// Meant for the tick interrupt. While that interrupt is masked or suspended the count stands
// still, and a wait that measures its timeout with HAL_GetTick does not expire.
void HAL_IncTick(void);
// The count wraps to 0 after 0xFFFFFFFF. Measure elapsed time by unsigned subtraction, now -
// start, which survives the wrap: start 0xFFFFFFF0 and now 0x00000010 give 0x20, or 32 ticks.
// Comparing now with start + delay does not.
uint32_t HAL_GetTick(void);
// Waits for the tick to advance, so calling it from an interrupt that the tick interrupt cannot
// preempt would hang.
void HAL_Delay(uint32_t Delay);
// Pair this with HAL_ResumeTick; in between, HAL_GetTick is frozen and delays or timeouts based on
// it do not end.
void HAL_SuspendTick(void);
void HAL_ResumeTick(void);
void HAL_MspInit(void);

// A lower number is more urgent. The Cortex-M0 implements two priority bits, so PreemptPriority
// ranges from 0 to 3, and it has no subpriority grouping.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);

/* ---- Clocks, flash, power ------------------------------------------------ */

#define RCC_OSCILLATORTYPE_NONE   0x00000000U
// One bit per oscillator, so several can be configured in one call: HSE with LSI is 0x01 | 0x08 =
// 0x09.
#define RCC_OSCILLATORTYPE_HSE    0x00000001U
#define RCC_OSCILLATORTYPE_HSI    0x00000002U
#define RCC_OSCILLATORTYPE_LSE    0x00000004U
#define RCC_OSCILLATORTYPE_LSI    0x00000008U
#define RCC_OSCILLATORTYPE_HSI14  0x00000010U

#define RCC_HSE_OFF   0x00000000U
#define RCC_HSE_ON    0x00000001U
// The on bit 0x01 plus the bypass bit 0x04: the oscillator input is enabled but fed by an external
// clock instead of a crystal.
#define RCC_HSE_BYPASS 0x00000005U
#define RCC_LSE_OFF   0x00000000U
#define RCC_LSE_ON    0x00000001U
#define RCC_LSE_BYPASS 0x00000005U
#define RCC_HSI_OFF   0x00000000U
#define RCC_HSI_ON    0x00000001U
#define RCC_HSI14_OFF 0x00000000U
#define RCC_HSI14_ON  0x00000001U
#define RCC_LSI_OFF   0x00000000U
#define RCC_LSI_ON    0x00000001U
// Middle of the 5-bit trim range 0 to 31, which leaves room to correct the oscillator in both
// directions.
#define RCC_HSICALIBRATION_DEFAULT 16U
#define RCC_HSI14CALIBRATION_DEFAULT 16U

// Distinct from RCC_PLL_OFF: by HAL convention 0 leaves the PLL as it is, while off stops it. A
// zeroed structure therefore does not touch the PLL.
#define RCC_PLL_NONE 0x00000000U
#define RCC_PLL_OFF  0x00000001U
#define RCC_PLL_ON   0x00000002U
#define RCC_PLLSOURCE_HSI 0x00000000U
// Bit 16 lies below the multiplier field, which starts at bit 18, so source and multiplier can be
// combined in one register value.
#define RCC_PLLSOURCE_HSE 0x00010000U
/* Multiplier n is encoded as (n - 2) << 18, divider n as n - 1, as in CFGR/CFGR2. */
#define RCC_PLL_MUL2  (0U << 18)
#define RCC_PLL_MUL3  (1U << 18)
#define RCC_PLL_MUL4  (2U << 18)
#define RCC_PLL_MUL5  (3U << 18)
// (6 - 2) << 18 = 0x00100000. An 8 MHz input with RCC_PREDIV_DIV1 and this multiplier gives 48
// MHz, the highest system clock of the STM32F0.
#define RCC_PLL_MUL6  (4U << 18)
#define RCC_PLL_MUL8  (6U << 18)
#define RCC_PLL_MUL12 (10U << 18)
#define RCC_PREDIV_DIV1 0U
#define RCC_PREDIV_DIV2 1U

// Selection bits that can be combined; SYSCLK, HCLK and PCLK1 together are 0x07.
#define RCC_CLOCKTYPE_SYSCLK 0x00000001U
#define RCC_CLOCKTYPE_HCLK   0x00000002U
#define RCC_CLOCKTYPE_PCLK1  0x00000004U
#define RCC_SYSCLKSOURCE_HSI    0x00000000U
#define RCC_SYSCLKSOURCE_HSE    0x00000001U
#define RCC_SYSCLKSOURCE_PLLCLK 0x00000002U
#define RCC_SYSCLK_DIV1 0x00000000U
// The divider constants are CFGR field values, not divisors. The top bit of the field turns
// division on, so 0x80 halves SYSCLK into HCLK, and 0x400 below halves HCLK into PCLK1.
#define RCC_SYSCLK_DIV2 0x00000080U
#define RCC_HCLK_DIV1   0x00000000U
#define RCC_HCLK_DIV2   0x00000400U

#define FLASH_LATENCY_0 0x00000000U
// One flash wait state, which the STM32F0 needs above 24 MHz. It has to be in force before the
// clock is raised and may be dropped only after the clock is lowered, or instruction fetches fail.
#define FLASH_LATENCY_1 0x00000001U

#define RCC_PERIPHCLK_USART1 0x00000001U
#define RCC_PERIPHCLK_I2C1   0x00000020U
#define RCC_PERIPHCLK_RTC    0x00010000U
#define RCC_USART1CLKSOURCE_PCLK1  0x00000000U
#define RCC_USART1CLKSOURCE_SYSCLK 0x00000001U
#define RCC_USART1CLKSOURCE_LSE    0x00000002U
// A USART1 clocked from HSI or LSE keeps its baud rate when the system clock changes; one clocked
// from PCLK1 or SYSCLK needs its divider worked out again.
#define RCC_USART1CLKSOURCE_HSI    0x00000003U
#define RCC_I2C1CLKSOURCE_HSI      0x00000000U
#define RCC_I2C1CLKSOURCE_SYSCLK   0x00000010U
#define RCC_RTCCLKSOURCE_NO_CLK    0x00000000U
#define RCC_RTCCLKSOURCE_LSE       0x00000100U
#define RCC_RTCCLKSOURCE_LSI       0x00000200U
#define RCC_RTCCLKSOURCE_HSE_DIV32 0x00000300U

#define RCC_LSEDRIVE_LOW        0x00000000U
#define RCC_LSEDRIVE_MEDIUMLOW  0x00000008U
#define RCC_LSEDRIVE_MEDIUMHIGH 0x00000010U
#define RCC_LSEDRIVE_HIGH       0x00000018U

typedef struct {
  uint32_t PLLState;
  uint32_t PLLSource;
  // Takes an encoded RCC_PLL_MULn constant, not the factor: a plain 6 would land in the wrong
  // bits.
  uint32_t PLLMUL;
  // Holds the divider minus one, so 0 divides by 1.
  uint32_t PREDIV;
} RCC_PLLInitTypeDef;

typedef struct {
  // Names the oscillators the call acts on; by HAL convention the state fields of the others are
  // ignored.
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t HSI14State;
  uint32_t HSI14CalibrationValue;
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
} RCC_ClkInitTypeDef;

typedef struct {
  uint32_t PeriphClockSelection;
  uint32_t RTCClockSelection;
  uint32_t Usart1ClockSelection;
  uint32_t I2c1ClockSelection;
} RCC_PeriphCLKInitTypeDef;

// Call this before HAL_RCC_ClockConfig: an oscillator or the PLL has to be running before it can
// be selected as the system clock.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// FLatency travels with the clock change because the wait states and the new frequency have to be
// switched in the right order.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
// The RTC clock choice lives in the backup domain, which is write protected after reset and keeps
// its setting through a system reset.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
// PCLK1 follows from the chain of dividers: SYSCLK 48 MHz with RCC_SYSCLK_DIV1 gives HCLK 48 MHz,
// and RCC_HCLK_DIV2 then gives 24 MHz.
uint32_t HAL_RCC_GetPCLK1Freq(void);

/* Peripheral clock gates. */
typedef enum {
  // Plain sequence numbers, not register bits: HAL_CLK_GPIOA is 0, HAL_CLK_GPIOF 4 and HAL_CLK_RTC
  // 19. Inserting a name in the middle renumbers those after it, which matters to a back end that
  // indexes a table by gate.
  HAL_CLK_GPIOA, HAL_CLK_GPIOB, HAL_CLK_GPIOC, HAL_CLK_GPIOD, HAL_CLK_GPIOF,
  HAL_CLK_DMA1, HAL_CLK_SYSCFG, HAL_CLK_PWR, HAL_CLK_ADC1, HAL_CLK_TIM1, HAL_CLK_TIM6,
  HAL_CLK_TIM7, HAL_CLK_TIM14, HAL_CLK_USART1, HAL_CLK_USART2, HAL_CLK_I2C1, HAL_CLK_I2C2,
  HAL_CLK_SPI1, HAL_CLK_SPI2, HAL_CLK_RTC
} HAL_ClockGate;
// A peripheral's registers do not take writes while its clock is off, so open the gate before
// initialising the peripheral and close it after the last register access.
void HAL_RCC_SetClockGate(HAL_ClockGate gate, uint32_t on);
void HAL_RCC_LSEDriveConfig(uint32_t drive);

#define __HAL_RCC_GPIOA_CLK_ENABLE()  HAL_RCC_SetClockGate(HAL_CLK_GPIOA, 1)
#define __HAL_RCC_GPIOB_CLK_ENABLE()  HAL_RCC_SetClockGate(HAL_CLK_GPIOB, 1)
#define __HAL_RCC_GPIOC_CLK_ENABLE()  HAL_RCC_SetClockGate(HAL_CLK_GPIOC, 1)
#define __HAL_RCC_GPIOD_CLK_ENABLE()  HAL_RCC_SetClockGate(HAL_CLK_GPIOD, 1)
#define __HAL_RCC_GPIOF_CLK_ENABLE()  HAL_RCC_SetClockGate(HAL_CLK_GPIOF, 1)
#define __HAL_RCC_DMA1_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_DMA1, 1)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() HAL_RCC_SetClockGate(HAL_CLK_SYSCFG, 1)
#define __HAL_RCC_PWR_CLK_ENABLE()    HAL_RCC_SetClockGate(HAL_CLK_PWR, 1)
#define __HAL_RCC_ADC1_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_ADC1, 1)
// From here on the gates come in enable and disable pairs. The GPIO ports, DMA1, SYSCFG and PWR
// above have just the enable form; they serve several drivers, so one driver's shutdown must not
// stop them.
#define __HAL_RCC_ADC1_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_ADC1, 0)
#define __HAL_RCC_TIM1_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_TIM1, 1)
#define __HAL_RCC_TIM1_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_TIM1, 0)
#define __HAL_RCC_TIM6_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_TIM6, 1)
#define __HAL_RCC_TIM6_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_TIM6, 0)
#define __HAL_RCC_TIM7_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_TIM7, 1)
#define __HAL_RCC_TIM7_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_TIM7, 0)
#define __HAL_RCC_TIM14_CLK_ENABLE()  HAL_RCC_SetClockGate(HAL_CLK_TIM14, 1)
#define __HAL_RCC_TIM14_CLK_DISABLE() HAL_RCC_SetClockGate(HAL_CLK_TIM14, 0)
#define __HAL_RCC_USART1_CLK_ENABLE() HAL_RCC_SetClockGate(HAL_CLK_USART1, 1)
#define __HAL_RCC_USART1_CLK_DISABLE() HAL_RCC_SetClockGate(HAL_CLK_USART1, 0)
#define __HAL_RCC_USART2_CLK_ENABLE() HAL_RCC_SetClockGate(HAL_CLK_USART2, 1)
#define __HAL_RCC_USART2_CLK_DISABLE() HAL_RCC_SetClockGate(HAL_CLK_USART2, 0)
#define __HAL_RCC_I2C1_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_I2C1, 1)
#define __HAL_RCC_I2C1_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_I2C1, 0)
#define __HAL_RCC_I2C2_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_I2C2, 1)
#define __HAL_RCC_I2C2_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_I2C2, 0)
#define __HAL_RCC_SPI1_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_SPI1, 1)
#define __HAL_RCC_SPI1_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_SPI1, 0)
#define __HAL_RCC_SPI2_CLK_ENABLE()   HAL_RCC_SetClockGate(HAL_CLK_SPI2, 1)
#define __HAL_RCC_SPI2_CLK_DISABLE()  HAL_RCC_SetClockGate(HAL_CLK_SPI2, 0)
// Unlike the bus clock gates, the RTC enable bit sits in the backup domain, so backup access has
// to be enabled first for the write to take effect.
#define __HAL_RCC_RTC_ENABLE()        HAL_RCC_SetClockGate(HAL_CLK_RTC, 1)
#define __HAL_RCC_RTC_DISABLE()       HAL_RCC_SetClockGate(HAL_CLK_RTC, 0)
#define __HAL_RCC_LSEDRIVE_CONFIG(d)  HAL_RCC_LSEDriveConfig(d)

#define PWR_MAINREGULATOR_ON       0x00000000U
#define PWR_LOWPOWERREGULATOR_ON   0x00000001U
#define PWR_STOPENTRY_WFI          0x01U
#define PWR_STOPENTRY_WFE          0x02U

// Lifts the write protection of the backup domain. The control bit is in the PWR block, so
// __HAL_RCC_PWR_CLK_ENABLE has to come first.
void HAL_PWR_EnableBkUpAccess(void);
void HAL_PWR_DisableBkUpAccess(void);
// Returns after wake-up. The STM32F0 then runs from HSI with HSE and PLL stopped, so the clock
// setup has to be repeated before timing or baud rates are right again.
void HAL_PWR_EnterSTOPMode(uint32_t Regulator, uint8_t STOPEntry);

/* ---- GPIO and external interrupt lines --------------------------------- */

#define GPIO_PIN_0   ((uint16_t)0x0001)
// Pin n is the mask 1 << n, so pins of one port can be ORed: GPIO_PIN_1 | GPIO_PIN_3 is 0x000A. A
// pin number is not a valid argument.
#define GPIO_PIN_1   ((uint16_t)0x0002)
#define GPIO_PIN_2   ((uint16_t)0x0004)
#define GPIO_PIN_3   ((uint16_t)0x0008)
#define GPIO_PIN_4   ((uint16_t)0x0010)
#define GPIO_PIN_5   ((uint16_t)0x0020)
#define GPIO_PIN_6   ((uint16_t)0x0040)
#define GPIO_PIN_7   ((uint16_t)0x0080)
#define GPIO_PIN_8   ((uint16_t)0x0100)
#define GPIO_PIN_9   ((uint16_t)0x0200)
#define GPIO_PIN_10  ((uint16_t)0x0400)
#define GPIO_PIN_11  ((uint16_t)0x0800)
#define GPIO_PIN_12  ((uint16_t)0x1000)
#define GPIO_PIN_13  ((uint16_t)0x2000)
#define GPIO_PIN_14  ((uint16_t)0x4000)
#define GPIO_PIN_15  ((uint16_t)0x8000)
#define GPIO_PIN_All ((uint16_t)0xFFFF)

typedef enum { GPIO_PIN_RESET = 0, GPIO_PIN_SET } GPIO_PinState;

/* Mode encoding: bits 0-1 the MODER field, bit 4 open drain, bits 16-21 the
   external interrupt selection (interrupt, event, rising, falling). */
#define GPIO_MODE_INPUT              0x00000000U
#define GPIO_MODE_OUTPUT_PP          0x00000001U
#define GPIO_MODE_OUTPUT_OD          0x00000011U
#define GPIO_MODE_AF_PP              0x00000002U
#define GPIO_MODE_AF_OD              0x00000012U
#define GPIO_MODE_ANALOG             0x00000003U
// Bit 16 asks for an interrupt and bit 20 for the rising edge; falling is bit 21, and both edges
// give 0x3 in that digit. The MODER bits stay 0, so the pin is an input. Bit 28 is set in the six
// edge modes and in none of the others.
#define GPIO_MODE_IT_RISING          0x10110000U
#define GPIO_MODE_IT_FALLING         0x10210000U
#define GPIO_MODE_IT_RISING_FALLING  0x10310000U
// Bit 17 replaces bit 16: the edge raises an event, which can end a WFE without running a handler.
#define GPIO_MODE_EVT_RISING         0x10120000U
#define GPIO_MODE_EVT_FALLING        0x10220000U
#define GPIO_MODE_EVT_RISING_FALLING 0x10320000U

#define GPIO_NOPULL   0x00000000U
#define GPIO_PULLUP   0x00000001U
#define GPIO_PULLDOWN 0x00000002U

#define GPIO_SPEED_FREQ_LOW    0x00000000U
#define GPIO_SPEED_FREQ_MEDIUM 0x00000001U
// The value 2 is skipped because the speed field treats it as low speed; its low bit must be set
// to leave the low setting.
#define GPIO_SPEED_FREQ_HIGH   0x00000003U

// The number selects a column of the chip's pin table, so its meaning depends on the pin. Equal
// values under different names, as for SPI1 and SPI2 here, are therefore no conflict.
#define GPIO_AF0_SPI1   ((uint8_t)0x00)
#define GPIO_AF0_SPI2   ((uint8_t)0x00)
#define GPIO_AF1_SPI2   ((uint8_t)0x01)
#define GPIO_AF1_I2C1   ((uint8_t)0x01)
#define GPIO_AF1_I2C2   ((uint8_t)0x01)
#define GPIO_AF1_USART1 ((uint8_t)0x01)
#define GPIO_AF1_USART2 ((uint8_t)0x01)

typedef struct {
  // A mask, so pins that share the remaining settings can be set up in one call.
  uint32_t Pin;
  uint32_t Mode;
  uint32_t Pull;
  uint32_t Speed;
  // Matters only for the GPIO_MODE_AF_PP and GPIO_MODE_AF_OD modes.
  uint32_t Alternate;
} GPIO_InitTypeDef;

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
void HAL_GPIO_DeInit(GPIO_TypeDef *GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
// Applies the state to the pins in the mask. Writing the level before HAL_GPIO_Init turns a pin
// into an output avoids a brief wrong level.
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
// Runs in interrupt context and is shared by the pins, so the implementation has to tell them
// apart by GPIO_Pin.
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);

/* ---- DMA ------------------------------------------------------------------ */

#define DMA_PERIPH_TO_MEMORY     0x00000000U
// These values are the channel's CCR bits and can be combined: memory to peripheral with
// DMA_MINC_ENABLE is 0x10 | 0x80 = 0x90.
#define DMA_MEMORY_TO_PERIPH     0x00000010U
#define DMA_PINC_ENABLE          0x00000040U
#define DMA_PINC_DISABLE         0x00000000U
#define DMA_MINC_ENABLE          0x00000080U
#define DMA_MINC_DISABLE         0x00000000U
#define DMA_PDATAALIGN_BYTE      0x00000000U
#define DMA_MDATAALIGN_BYTE      0x00000000U
#define DMA_NORMAL               0x00000000U
#define DMA_CIRCULAR             0x00000020U
#define DMA_PRIORITY_LOW         0x00000000U

typedef struct {
  uint32_t Direction;
  uint32_t PeriphInc;
  uint32_t MemInc;
  uint32_t PeriphDataAlignment;
  uint32_t MemDataAlignment;
  uint32_t Mode;
  uint32_t Priority;
} DMA_InitTypeDef;

typedef struct __DMA_HandleTypeDef {
  DMA_Channel_TypeDef *Instance;
  DMA_InitTypeDef Init;
  // Untyped so that one DMA handle type can point back to the handle of whichever peripheral owns
  // it; the reader has to cast it to the right type.
  void *Parent;
} DMA_HandleTypeDef;

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef *hdma);
HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef *hdma);
void HAL_DMA_IRQHandler(DMA_HandleTypeDef *hdma);

// Links both ways: the peripheral handle finds its DMA channel and the channel finds its owner.
// Pass HANDLE as a pointer but DMA_HANDLE as the object itself, since its address is stored; it
// must live as long as the link. Both are evaluated twice. The do-while makes the macro one
// statement, usable in an unbraced if.
#define __HAL_LINKDMA(HANDLE, FIELD, DMA_HANDLE) \
  do { (HANDLE)->FIELD = &(DMA_HANDLE); (DMA_HANDLE).Parent = (HANDLE); } while (0)

/* ---- UART ----------------------------------------------------------------- */

#define UART_WORDLENGTH_8B        0x00000000U
#define UART_STOPBITS_1           0x00000000U
#define UART_PARITY_NONE          0x00000000U
#define UART_MODE_RX              0x00000004U
#define UART_MODE_TX              0x00000008U
// The receive and transmit bits together: 0x04 | 0x08 = 0x0C.
#define UART_MODE_TX_RX           0x0000000CU
#define UART_HWCONTROL_NONE       0x00000000U
#define UART_OVERSAMPLING_16      0x00000000U
#define UART_ONE_BIT_SAMPLE_DISABLE 0x00000000U
#define UART_ADVFEATURE_NO_INIT          0x00000000U
// These _INIT bits say which advanced fields are to be applied. By HAL convention
// UART_ADVFEATURE_OVERRUN_DISABLE has no effect unless this bit is also set in AdvFeatureInit.
#define UART_ADVFEATURE_RXOVERRUNDISABLE_INIT 0x00000010U
#define UART_ADVFEATURE_DMADISABLEONERROR_INIT 0x00000020U
#define UART_ADVFEATURE_OVERRUN_ENABLE   0x00000000U
#define UART_ADVFEATURE_OVERRUN_DISABLE  USART_CR3_OVRDIS
#define UART_ADVFEATURE_DMA_ENABLEONRXERROR  0x00000000U
#define UART_ADVFEATURE_DMA_DISABLEONRXERROR 0x00002000U

#define UART_FLAG_RXNE USART_ISR_RXNE
#define UART_FLAG_ORE  USART_ISR_ORE
#define UART_FLAG_TXE  USART_ISR_TXE
// Comes later than TXE: TXE means the data register can take another byte, TC that the last bit
// has left the line. Wait for TC before stopping the UART or its clock, or the last byte is cut
// off.
#define UART_FLAG_TC   USART_ISR_TC
#define UART_CLEAR_OREF USART_ICR_ORECF
#define UART_IT_RXNE   USART_CR1_RXNEIE

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;
  uint32_t StopBits;
  uint32_t Parity;
  uint32_t Mode;
  uint32_t HwFlowCtl;
  uint32_t OverSampling;
  uint32_t OneBitSampling;
} UART_InitTypeDef;

typedef struct {
  uint32_t AdvFeatureInit;
  uint32_t OverrunDisable;
  uint32_t DMADisableonRxError;
} UART_AdvFeatureInitTypeDef;

#define HAL_UART_ERROR_NONE 0x00U
// One bit per error, so ErrorCode can report several at once: parity with overrun is 0x01 | 0x08 =
// 0x09.
#define HAL_UART_ERROR_PE   0x01U
#define HAL_UART_ERROR_NE   0x02U
#define HAL_UART_ERROR_FE   0x04U
#define HAL_UART_ERROR_ORE  0x08U

typedef enum {
  // Zero, so a handle with static storage starts out as not initialised. The same holds for the
  // I2C, SPI and timer states below.
  HAL_UART_STATE_RESET = 0x00U,
  HAL_UART_STATE_READY = 0x20U,
  HAL_UART_STATE_BUSY_TX = 0x21U
} HAL_UART_StateTypeDef;

typedef struct __UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  // Volatile, like ErrorCode, because an interrupt handler may change it while other code polls
  // it; the compiler must read it afresh.
  volatile HAL_UART_StateTypeDef gState;
  volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef *huart);
// Size is 16 bits wide, so one call moves at most 65535 bytes; split longer data, or the length is
// cut modulo 65536.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size, uint32_t Timeout);
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
// Board hook that the HAL's init call uses for clocks, pins and interrupts of the instance, so it
// has to look at huart->Instance when there are several UARTs.
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
void HAL_UART_MspDeInit(UART_HandleTypeDef *huart);

// True only when the bits in FLAG are set together; with a mask of two flags, one of them is not
// enough.
#define __HAL_UART_GET_FLAG(h, FLAG)   ((READ_REG((h)->Instance->ISR) & (FLAG)) == (FLAG))
// ICR clears the flags written as 1 and ignores zeros, so a plain write clears just FLAG with no
// need to read first.
#define __HAL_UART_CLEAR_FLAG(h, FLAG) WRITE_REG((h)->Instance->ICR, (FLAG))
// A receive overrun also raises the interrupt enabled by UART_IT_RXNE, so a handler that reads
// data but leaves this flag set is entered again and again.
#define __HAL_UART_CLEAR_OREFLAG(h)    __HAL_UART_CLEAR_FLAG((h), UART_CLEAR_OREF)
#define __HAL_UART_ENABLE_IT(h, IT)    SET_BIT((h)->Instance->CR1, (IT))
#define __HAL_UART_DISABLE_IT(h, IT)   CLEAR_BIT((h)->Instance->CR1, (uint32_t)(IT))

/* ---- I2C ------------------------------------------------------------------ */

#define I2C_ADDRESSINGMODE_7BIT   0x00000001U
#define I2C_DUALADDRESS_DISABLE   0x00000000U
#define I2C_OA2_NOMASK            0x00U
#define I2C_GENERALCALL_DISABLE   0x00000000U
#define I2C_NOSTRETCH_DISABLE     0x00000000U
#define I2C_ANALOGFILTER_ENABLE   0x00000000U
// The hardware bit turns the filter off, which is why disable is the nonzero value and a zero
// setting leaves the filter on.
#define I2C_ANALOGFILTER_DISABLE  0x00001000U
#define I2C_MEMADD_SIZE_8BIT      0x00000001U
// The number of address bytes sent; a 16-bit address goes out high byte first.
#define I2C_MEMADD_SIZE_16BIT     0x00000002U

#define HAL_I2C_ERROR_NONE    0x00U
#define HAL_I2C_ERROR_BERR    0x01U
#define HAL_I2C_ERROR_ARLO    0x02U
#define HAL_I2C_ERROR_AF      0x04U  /* acknowledge failure: a NACK */
#define HAL_I2C_ERROR_OVR     0x08U
#define HAL_I2C_ERROR_TIMEOUT 0x20U

typedef enum {
  HAL_I2C_STATE_RESET = 0x00U,
  HAL_I2C_STATE_READY = 0x20U,
  HAL_I2C_STATE_BUSY = 0x24U
} HAL_I2C_StateTypeDef;

typedef struct {
  // The raw timing register value, valid for one I2C clock frequency. Changing the I2C1 clock
  // source or its frequency calls for a new value, or the bus speed changes.
  uint32_t Timing;
  uint32_t OwnAddress1;
  uint32_t AddressingMode;
  uint32_t DualAddressMode;
  uint32_t OwnAddress2;
  uint32_t OwnAddress2Masks;
  uint32_t GeneralCallMode;
  uint32_t NoStretchMode;
} I2C_InitTypeDef;

typedef struct __I2C_HandleTypeDef {
  I2C_TypeDef *Instance;
  I2C_InitTypeDef Init;
  // Set with __HAL_LINKDMA; in a zeroed handle both DMA pointers are null until then.
  DMA_HandleTypeDef *hdmatx;
  DMA_HandleTypeDef *hdmarx;
  volatile HAL_I2C_StateTypeDef State;
  volatile uint32_t ErrorCode;
} I2C_HandleTypeDef;

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c);
HAL_StatusTypeDef HAL_I2C_DeInit(I2C_HandleTypeDef *hi2c);
HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef *hi2c, uint32_t AnalogFilter);
// DigitalFilter counts I2C clock periods, 0 to 15, with 0 for no filter. The peripheral accepts
// filter changes only while it is disabled.
HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef *hi2c, uint32_t DigitalFilter);
// By HAL convention DevAddress is the 7-bit address shifted left by one, leaving bit 0 for the
// direction: device 0x48 is passed as 0x90.
HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint8_t *pData, uint16_t Size, uint32_t Timeout);
HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint8_t *pData, uint16_t Size, uint32_t Timeout);
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData, uint16_t Size, uint32_t Timeout);
// Sends the register address, then a repeated start and the read, so no other master can get in
// between. Separate transmit and receive calls issue a stop in the middle.
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData, uint16_t Size, uint32_t Timeout);
// Addresses the device up to Trials times and looks for an acknowledge, which suits waiting for an
// EEPROM that does not answer during its write cycle.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef *hi2c, uint16_t DevAddress, uint32_t Trials, uint32_t Timeout);
// I2C1 has the single vector I2C1_IRQn for events and errors, so its handler has to serve both
// this and HAL_I2C_ER_IRQHandler.
void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef *hi2c);
void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c);
void HAL_I2C_MspDeInit(I2C_HandleTypeDef *hi2c);

/* ---- SPI ------------------------------------------------------------------ */

#define SPI_MODE_MASTER          0x00000104U
#define SPI_DIRECTION_2LINES     0x00000000U
// The size field holds bits minus one, from bit 8 up: (8 - 1) << 8 = 0x700.
#define SPI_DATASIZE_8BIT        0x00000700U
#define SPI_POLARITY_LOW         0x00000000U
// Polarity is bit 1 and phase bit 0, so together they form the usual SPI mode number: high
// polarity with the second edge is 2 | 1 = mode 3.
#define SPI_POLARITY_HIGH        0x00000002U
#define SPI_PHASE_1EDGE          0x00000000U
#define SPI_PHASE_2EDGE          0x00000001U
#define SPI_NSS_SOFT             0x00000200U
#define SPI_BAUDRATEPRESCALER_2   0x00000000U
#define SPI_BAUDRATEPRESCALER_4   0x00000008U
#define SPI_BAUDRATEPRESCALER_8   0x00000010U
// The field starts at bit 3 and holds n for a division by 2^(n + 1): 0x18 >> 3 = 3 gives 16, so a
// 48 MHz bus clock yields 3 MHz.
#define SPI_BAUDRATEPRESCALER_16  0x00000018U
#define SPI_BAUDRATEPRESCALER_32  0x00000020U
#define SPI_BAUDRATEPRESCALER_64  0x00000028U
#define SPI_BAUDRATEPRESCALER_128 0x00000030U
#define SPI_BAUDRATEPRESCALER_256 0x00000038U
#define SPI_FIRSTBIT_MSB         0x00000000U
#define SPI_TIMODE_DISABLE       0x00000000U
#define SPI_CRCCALCULATION_DISABLE 0x00000000U
#define SPI_CRC_LENGTH_DATASIZE  0x00000000U
// Belongs to another register than the prescalers; that it equals SPI_BAUDRATEPRESCALER_4 is no
// clash as long as each constant stays in its own field.
#define SPI_NSS_PULSE_ENABLE     0x00000008U
#define SPI_NSS_PULSE_DISABLE    0x00000000U

#define HAL_SPI_ERROR_NONE 0x00U
#define HAL_SPI_ERROR_MODF 0x01U
#define HAL_SPI_ERROR_OVR  0x04U
#define HAL_SPI_ERROR_FLAG 0x20U  /* a flag did not come in time */

typedef enum {
  HAL_SPI_STATE_RESET = 0x00U,
  HAL_SPI_STATE_READY = 0x01U,
  HAL_SPI_STATE_BUSY = 0x02U
} HAL_SPI_StateTypeDef;

typedef struct {
  uint32_t Mode;
  uint32_t Direction;
  uint32_t DataSize;
  uint32_t CLKPolarity;
  uint32_t CLKPhase;
  uint32_t NSS;
  uint32_t BaudRatePrescaler;
  uint32_t FirstBit;
  uint32_t TIMode;
  uint32_t CRCCalculation;
  // Of no effect while CRCCalculation is SPI_CRCCALCULATION_DISABLE.
  uint32_t CRCPolynomial;
  uint32_t CRCLength;
  uint32_t NSSPMode;
} SPI_InitTypeDef;

typedef struct __SPI_HandleTypeDef {
  SPI_TypeDef *Instance;
  SPI_InitTypeDef Init;
  volatile HAL_SPI_StateTypeDef State;
  volatile uint32_t ErrorCode;
} SPI_HandleTypeDef;

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef *hspi);
HAL_StatusTypeDef HAL_SPI_DeInit(SPI_HandleTypeDef *hspi);
HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size, uint32_t Timeout);
// A master makes the clock only by transmitting, so on two lines a receive also shifts bytes out;
// the device must tolerate them.
HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef *hspi, uint8_t *pData, uint16_t Size, uint32_t Timeout);
// Both buffers need room for Size items, since one is received for each one sent.
HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef *hspi, uint8_t *pTxData, uint8_t *pRxData, uint16_t Size, uint32_t Timeout);
HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspInit(SPI_HandleTypeDef *hspi);
void HAL_SPI_MspDeInit(SPI_HandleTypeDef *hspi);

/* ---- ADC ------------------------------------------------------------------ */

#define ADC_CLOCK_ASYNC_DIV1        0x00000000U
#define ADC_RESOLUTION_12B          0x00000000U
#define ADC_DATAALIGN_RIGHT         0x00000000U
#define ADC_SCAN_DIRECTION_FORWARD  0x00000001U
#define ADC_EOC_SINGLE_CONV         0x00000004U
#define ADC_SOFTWARE_START          0x00000C00U
#define ADC_EXTERNALTRIGCONVEDGE_NONE 0x00000000U
#define ADC_OVR_DATA_PRESERVED      0x00000000U
// A new result replaces an unread one, so a late reader gets the latest sample; with
// ADC_OVR_DATA_PRESERVED it gets the oldest.
#define ADC_OVR_DATA_OVERWRITTEN    0x00001000U
#define ADC_CHANNEL_0               0x00000000U
// This ADC converts the selected channels in order of channel number, so the rank only marks a
// channel as selected and cannot reorder the sequence.
#define ADC_RANK_CHANNEL_NUMBER     0x00001000U
// With the 12.5 cycles of a 12-bit conversion this makes 252 ADC clocks, or 18 microseconds at 14
// MHz. The long sampling suits high-impedance sources.
#define ADC_SAMPLETIME_239CYCLES_5  0x00000007U

typedef struct {
  uint32_t ClockPrescaler;
  uint32_t Resolution;
  uint32_t DataAlign;
  uint32_t ScanConvMode;
  uint32_t EOCSelection;
  uint32_t LowPowerAutoWait;
  uint32_t LowPowerAutoPowerOff;
  uint32_t ContinuousConvMode;
  uint32_t DiscontinuousConvMode;
  uint32_t ExternalTrigConv;
  uint32_t ExternalTrigConvEdge;
  uint32_t DMAContinuousRequests;
  uint32_t Overrun;
} ADC_InitTypeDef;

typedef struct {
  uint32_t Channel;
  uint32_t Rank;
  uint32_t SamplingTime;
} ADC_ChannelConfTypeDef;

typedef struct __ADC_HandleTypeDef {
  ADC_TypeDef *Instance;
  ADC_InitTypeDef Init;
  volatile uint32_t State;
  volatile uint32_t ErrorCode;
} ADC_HandleTypeDef;

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef *hadc, ADC_ChannelConfTypeDef *sConfig);
// The usual order is HAL_ADC_Init, HAL_ADC_ConfigChannel, start, HAL_ADC_PollForConversion,
// HAL_ADC_GetValue and HAL_ADC_Stop.
HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef *hadc);
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef *hadc, uint32_t Timeout);
// Meaningful once a poll has returned HAL_OK. At 12 bits, right aligned, the range is 0 to 4095.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef *hadc);
void HAL_ADC_MspInit(ADC_HandleTypeDef *hadc);
void HAL_ADC_MspDeInit(ADC_HandleTypeDef *hadc);

/* ---- RTC ------------------------------------------------------------------ */

#define RTC_HOURFORMAT_24           0x00000000U
#define RTC_OUTPUT_DISABLE          0x00000000U
#define RTC_OUTPUT_POLARITY_HIGH    0x00000000U
#define RTC_OUTPUT_TYPE_OPENDRAIN   0x00000000U
#define RTC_FORMAT_BIN              0x00000000U
// Fields hold one decimal digit per nibble: 59 minutes is 0x59 here but 59 (0x3B) in
// RTC_FORMAT_BIN. Setting and reading with different formats garbles values from 10 up.
#define RTC_FORMAT_BCD              0x00000001U
#define RTC_DAYLIGHTSAVING_NONE     0x00000000U
#define RTC_STOREOPERATION_RESET    0x00000000U
#define RTC_HOURFORMAT12_AM         0x00U
#define RTC_WEEKDAY_MONDAY    0x01U
#define RTC_WEEKDAY_TUESDAY   0x02U
#define RTC_WEEKDAY_WEDNESDAY 0x03U
#define RTC_WEEKDAY_THURSDAY  0x04U
#define RTC_WEEKDAY_FRIDAY    0x05U
#define RTC_WEEKDAY_SATURDAY  0x06U
// Weekdays run from 1 to 7 with no 0, so a zeroed RTC_DateTypeDef does not hold a valid weekday.
#define RTC_WEEKDAY_SUNDAY    0x07U
#define RTC_MONTH_AUGUST      0x08U
#define RTC_ALARMMASK_NONE        0x00000000U
// A set mask bit means the field is ignored, not compared. This one alone gives a daily alarm,
// adding hours an hourly one, and RTC_ALARMMASK_ALL one each second.
#define RTC_ALARMMASK_DATEWEEKDAY 0x80000000U
#define RTC_ALARMMASK_HOURS       0x00800000U
#define RTC_ALARMMASK_MINUTES     0x00008000U
#define RTC_ALARMMASK_SECONDS     0x00000080U
#define RTC_ALARMMASK_ALL         0x80808080U
#define RTC_ALARMSUBSECONDMASK_ALL 0x00000000U
#define RTC_ALARMDATEWEEKDAYSEL_DATE    0x00000000U
#define RTC_ALARMDATEWEEKDAYSEL_WEEKDAY 0x40000000U
#define RTC_ALARM_A 0x00000100U

typedef struct {
  uint32_t HourFormat;
  // Both prescalers divide by their value plus one, and the product has to bring the RTC clock to
  // 1 Hz: 127 and 255 give 128 * 256 = 32768 for a 32.768 kHz crystal.
  uint32_t AsynchPrediv;
  uint32_t SynchPrediv;
  uint32_t OutPut;
  uint32_t OutPutPolarity;
  uint32_t OutPutType;
} RTC_InitTypeDef;

typedef struct {
  uint8_t Hours;
  uint8_t Minutes;
  uint8_t Seconds;
  uint8_t TimeFormat;
  // Counts down within the second. The elapsed fraction is (SecondFraction - SubSeconds) /
  // (SecondFraction + 1): 255 and 191 give 64 / 256 = 0.25 s.
  uint32_t SubSeconds;
  uint32_t SecondFraction;
  uint32_t DayLightSaving;
  uint32_t StoreOperation;
} RTC_TimeTypeDef;

typedef struct {
  uint8_t WeekDay;
  uint8_t Month;
  uint8_t Date;
  // Two digits, 0 to 99; the century is left to the caller.
  uint8_t Year;
} RTC_DateTypeDef;

typedef struct {
  RTC_TimeTypeDef AlarmTime;
  uint32_t AlarmMask;
  uint32_t AlarmSubSecondMask;
  uint32_t AlarmDateWeekDaySel;
  // A day of the month or a weekday, as AlarmDateWeekDaySel says; ignored when
  // RTC_ALARMMASK_DATEWEEKDAY is set.
  uint8_t AlarmDateWeekDay;
  uint32_t Alarm;
} RTC_AlarmTypeDef;

typedef struct {
  RTC_TypeDef *Instance;
  RTC_InitTypeDef Init;
  volatile uint32_t State;
} RTC_HandleTypeDef;

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef *hrtc);
HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
// Follow this with HAL_RTC_GetDate even if the date is not wanted: reading the time freezes the
// shadow registers until the date is read, which keeps the pair consistent across midnight but
// leaves later reads stale if skipped.
HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef *hrtc, RTC_TimeTypeDef *sTime, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef *hrtc, RTC_DateTypeDef *sDate, uint32_t Format);
HAL_StatusTypeDef HAL_RTC_SetAlarm_IT(RTC_HandleTypeDef *hrtc, RTC_AlarmTypeDef *sAlarm, uint32_t Format);
void HAL_RTC_AlarmIRQHandler(RTC_HandleTypeDef *hrtc);
void HAL_RTC_AlarmAEventCallback(RTC_HandleTypeDef *hrtc);
void HAL_RTC_MspInit(RTC_HandleTypeDef *hrtc);
void HAL_RTC_MspDeInit(RTC_HandleTypeDef *hrtc);

/* ---- Timers ----------------------------------------------------------------- */

#define TIM_COUNTERMODE_UP            0x00000000U
#define TIM_CLOCKDIVISION_DIV1        0x00000000U
#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x00000000U
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE
#define TIM_CLOCKSOURCE_INTERNAL      0x00001000U
#define TIM_TRGO_RESET                0x00000000U
#define TIM_MASTERSLAVEMODE_DISABLE   0x00000000U
#define TIM_FLAG_UPDATE               TIM_SR_UIF
#define TIM_IT_UPDATE                 TIM_DIER_UIE

typedef struct {
  // Prescaler and Period both count from 0, so the update rate is clock / ((Prescaler + 1) *
  // (Period + 1)): 48 MHz with 47999 and 999 gives 1 Hz.
  uint32_t Prescaler;
  uint32_t CounterMode;
  uint32_t Period;
  uint32_t ClockDivision;
  uint32_t RepetitionCounter;
  uint32_t AutoReloadPreload;
} TIM_Base_InitTypeDef;

typedef struct {
  uint32_t ClockSource;
  uint32_t ClockPolarity;
  uint32_t ClockPrescaler;
  uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
  uint32_t MasterOutputTrigger;
  uint32_t MasterSlaveMode;
} TIM_MasterConfigTypeDef;

typedef enum {
  HAL_TIM_STATE_RESET = 0x00U,
  HAL_TIM_STATE_READY = 0x01U,
  HAL_TIM_STATE_BUSY = 0x02U
} HAL_TIM_StateTypeDef;

typedef struct __TIM_HandleTypeDef {
  TIM_TypeDef *Instance;
  TIM_Base_InitTypeDef Init;
  volatile HAL_TIM_StateTypeDef State;
} TIM_HandleTypeDef;

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_DeInit(TIM_HandleTypeDef *htim);
// An update flag left from earlier fires the interrupt as soon as it is enabled; clear
// TIM_FLAG_UPDATE first when the first period has to be a full one.
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim, TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim, TIM_MasterConfigTypeDef *sMasterConfig);
void HAL_TIM_IRQHandler(TIM_HandleTypeDef *htim);
// Shared by the timers and run in interrupt context, so compare htim->Instance before acting.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspDeInit(TIM_HandleTypeDef *htim);

#define __HAL_TIM_GET_FLAG(h, FLAG)   ((READ_REG((h)->Instance->SR) & (FLAG)) == (FLAG))
// These status bits are cleared by writing 0 and ignore a 1, so the complement clears just FLAG:
// for bit 0 it writes 0xFFFFFFFE. A read-modify-write could wipe out a flag that was set between
// the read and the write.
#define __HAL_TIM_CLEAR_FLAG(h, FLAG) ((h)->Instance->SR = ~(uint32_t)(FLAG))
// The status flag is set even when its interrupt is disabled, so a handler has to check this as
// well as the flag before treating the timer as the cause.
#define __HAL_TIM_GET_IT_SOURCE(h, IT) ((READ_REG((h)->Instance->DIER) & (IT)) == (IT) ? SET : RESET)
#define __HAL_TIM_GET_COUNTER(h)      READ_REG((h)->Instance->CNT)

#ifdef __cplusplus
}
#endif
