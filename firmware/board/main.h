// Board header: pin names of the board and the fatal stop.
#pragma once

#include "hal.h"

#define GPIO1_Pin GPIO_PIN_1
#define GPIO1_GPIO_Port GPIOA
#define SPI1_CS_Pin GPIO_PIN_4
#define SPI1_CS_GPIO_Port GPIOA
#define RESET_EG_Pin GPIO_PIN_8
#define RESET_EG_GPIO_Port GPIOA
#define PWRKEY_EG_Pin GPIO_PIN_11
#define PWRKEY_EG_GPIO_Port GPIOA
#define WIFI_EN_Pin GPIO_PIN_12
#define WIFI_EN_GPIO_Port GPIOA
#define GPIO4_Pin GPIO_PIN_15
#define GPIO4_GPIO_Port GPIOA

#define LCD_D4_Pin GPIO_PIN_0
#define LCD_D4_GPIO_Port GPIOB
#define LCD_D5_Pin GPIO_PIN_1
#define LCD_D5_GPIO_Port GPIOB
#define LCD_D6_Pin GPIO_PIN_2
#define LCD_D6_GPIO_Port GPIOB
#define LCD_D7_Pin GPIO_PIN_3
#define LCD_D7_GPIO_Port GPIOB
#define EN_4V_Pin GPIO_PIN_4
#define EN_4V_GPIO_Port GPIOB
#define EN_PWR_Pin GPIO_PIN_5
#define EN_PWR_GPIO_Port GPIOB
#define TAMPER_INPUT_Pin GPIO_PIN_8
#define TAMPER_INPUT_GPIO_Port GPIOB
#define ADXL345_INT_Pin GPIO_PIN_9
#define ADXL345_INT_GPIO_Port GPIOB
#define SPI2_CS_Pin GPIO_PIN_12
#define SPI2_CS_GPIO_Port GPIOB
#define LED3_Pin GPIO_PIN_14
#define LED3_GPIO_Port GPIOB
#define ADXL371_INT_Pin GPIO_PIN_15
#define ADXL371_INT_GPIO_Port GPIOB

#define DS_PIN_Pin GPIO_PIN_0
#define DS_PIN_GPIO_Port GPIOC
#define MAINS_INPUT_Pin GPIO_PIN_1
#define MAINS_INPUT_GPIO_Port GPIOC
#define GPIO2_Pin GPIO_PIN_4
#define GPIO2_GPIO_Port GPIOC
#define GPIO3_Pin GPIO_PIN_5
#define GPIO3_GPIO_Port GPIOC
#define LED2_Pin GPIO_PIN_6
#define LED2_GPIO_Port GPIOC
#define TOF_INT_Pin GPIO_PIN_7
#define TOF_INT_GPIO_Port GPIOC
#define LED1_Pin GPIO_PIN_8
#define LED1_GPIO_Port GPIOC
#define XSHUT_Pin GPIO_PIN_9
#define XSHUT_GPIO_Port GPIOC
#define SPI2_CSC10_Pin GPIO_PIN_10
#define SPI2_CSC10_GPIO_Port GPIOC
#define LCD_EN_Pin GPIO_PIN_11
#define LCD_EN_GPIO_Port GPIOC
#define LCD_DEN_Pin GPIO_PIN_12
#define LCD_DEN_GPIO_Port GPIOC
#define USER_SW_Pin GPIO_PIN_13
#define USER_SW_GPIO_Port GPIOC

#define LCD_RS_Pin GPIO_PIN_2
#define LCD_RS_GPIO_Port GPIOD

// A failed peripheral configuration: interrupts off, the processor stays here.
void Error_Handler(void);

// Peripheral handles of the board.
extern ADC_HandleTypeDef hadc;
extern I2C_HandleTypeDef hi2c1;
extern I2C_HandleTypeDef hi2c2;
extern DMA_HandleTypeDef hdma_i2c1_rx;
extern RTC_HandleTypeDef hrtc;
extern SPI_HandleTypeDef hspi1;
extern SPI_HandleTypeDef hspi2;
extern TIM_HandleTypeDef htim1;
extern TIM_HandleTypeDef htim6;
extern TIM_HandleTypeDef htim7;
extern TIM_HandleTypeDef htim14;
extern UART_HandleTypeDef huart1;
extern UART_HandleTypeDef huart2;
