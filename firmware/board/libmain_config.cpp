// Microcontroller configuration: clock tree, pins, peripherals and their
// interrupt priorities, the real-time clock's start values and daily alarm.
#include "Board_Functions.h"
#include "fatfs.h"
#include "main.h"

ADC_HandleTypeDef hadc;
I2C_HandleTypeDef hi2c1;
I2C_HandleTypeDef hi2c2;
DMA_HandleTypeDef hdma_i2c1_rx;
RTC_HandleTypeDef hrtc;
SPI_HandleTypeDef hspi1;
SPI_HandleTypeDef hspi2;
TIM_HandleTypeDef htim1;
TIM_HandleTypeDef htim6;
TIM_HandleTypeDef htim7;
TIM_HandleTypeDef htim14;
UART_HandleTypeDef huart1;
UART_HandleTypeDef huart2;

void Error_Handler(void) {
  __disable_irq();
  for (;;) hal_wait_hint();
}

void SystemClock_Config(void) {
  RCC_OscInitTypeDef osc = {};
  RCC_ClkInitTypeDef clk = {};
  RCC_PeriphCLKInitTypeDef periph = {};

  HAL_PWR_EnableBkUpAccess();
  __HAL_RCC_LSEDRIVE_CONFIG(RCC_LSEDRIVE_HIGH);

  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_HSI14 | RCC_OSCILLATORTYPE_HSE |
                       RCC_OSCILLATORTYPE_LSE;
  osc.HSEState = RCC_HSE_ON;
  osc.LSEState = RCC_LSE_ON;
  osc.HSIState = RCC_HSI_ON;
  osc.HSI14State = RCC_HSI14_ON;
  osc.HSICalibrationValue = 16;
  osc.HSI14CalibrationValue = 16;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLMUL = RCC_PLL_MUL6;
  osc.PLL.PREDIV = RCC_PREDIV_DIV1;
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) Error_Handler();

  clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1) != HAL_OK) Error_Handler();

  periph.PeriphClockSelection = RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_I2C1 | RCC_PERIPHCLK_RTC;
  periph.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK1;
  periph.I2c1ClockSelection = RCC_I2C1CLKSOURCE_HSI;
  periph.RTCClockSelection = RCC_RTCCLKSOURCE_LSE;
  if (HAL_RCCEx_PeriphCLKConfig(&periph) != HAL_OK) Error_Handler();
}

void MX_GPIO_Init(void) {
  GPIO_InitTypeDef gpio = {};

  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();

  constexpr uint16_t kOutA = GPIO1_Pin | SPI1_CS_Pin | RESET_EG_Pin | PWRKEY_EG_Pin | WIFI_EN_Pin | GPIO4_Pin;
  constexpr uint16_t kOutB = LCD_D4_Pin | LCD_D5_Pin | LCD_D6_Pin | LCD_D7_Pin | EN_4V_Pin | EN_PWR_Pin |
                             SPI2_CS_Pin | LED3_Pin;
  constexpr uint16_t kOutC = DS_PIN_Pin | GPIO2_Pin | GPIO3_Pin | LED2_Pin | LED1_Pin | XSHUT_Pin |
                             SPI2_CSC10_Pin | LCD_EN_Pin | LCD_DEN_Pin;
  constexpr uint16_t kOutD = LCD_RS_Pin;

  HAL_GPIO_WritePin(GPIOC, kOutC, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOA, kOutA, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, kOutB, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOD, kOutD, GPIO_PIN_RESET);

  gpio.Mode = GPIO_MODE_OUTPUT_PP;
  gpio.Pull = GPIO_NOPULL;
  gpio.Speed = GPIO_SPEED_FREQ_LOW;
  gpio.Pin = kOutC;
  HAL_GPIO_Init(GPIOC, &gpio);
  gpio.Pin = kOutA;
  HAL_GPIO_Init(GPIOA, &gpio);
  gpio.Pin = kOutB;
  HAL_GPIO_Init(GPIOB, &gpio);
  gpio.Pin = kOutD;
  HAL_GPIO_Init(GPIOD, &gpio);

  gpio = GPIO_InitTypeDef{};
  gpio.Pin = USER_SW_Pin;
  gpio.Mode = GPIO_MODE_IT_FALLING;
  gpio.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(USER_SW_GPIO_Port, &gpio);

  gpio.Pin = MAINS_INPUT_Pin;
  gpio.Mode = GPIO_MODE_IT_RISING_FALLING;
  gpio.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(MAINS_INPUT_GPIO_Port, &gpio);

  gpio.Pin = ADXL345_INT_Pin | ADXL371_INT_Pin;
  gpio.Mode = GPIO_MODE_IT_FALLING;
  gpio.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOB, &gpio);

  gpio.Pin = TOF_INT_Pin;
  gpio.Mode = GPIO_MODE_IT_RISING;
  gpio.Pull = GPIO_PULLDOWN;
  HAL_GPIO_Init(TOF_INT_GPIO_Port, &gpio);

  gpio.Pin = TAMPER_INPUT_Pin;
  gpio.Mode = GPIO_MODE_INPUT;
  gpio.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(TAMPER_INPUT_GPIO_Port, &gpio);

  HAL_NVIC_SetPriority(EXTI0_1_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI0_1_IRQn);
  HAL_NVIC_SetPriority(EXTI4_15_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(EXTI4_15_IRQn);
}

void MX_DMA_Init(void) {
  __HAL_RCC_DMA1_CLK_ENABLE();
  HAL_NVIC_SetPriority(DMA1_Channel2_3_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(DMA1_Channel2_3_IRQn);
}

namespace {

void i2c_init(I2C_HandleTypeDef& h, I2C_TypeDef* instance, uint32_t timing) {
  h.Instance = instance;
  h.Init.Timing = timing;
  h.Init.OwnAddress1 = 0;
  h.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  h.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
  h.Init.OwnAddress2 = 0;
  h.Init.OwnAddress2Masks = I2C_OA2_NOMASK;
  h.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
  h.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
  if (HAL_I2C_Init(&h) != HAL_OK) Error_Handler();
  if (HAL_I2CEx_ConfigAnalogFilter(&h, I2C_ANALOGFILTER_ENABLE) != HAL_OK) Error_Handler();
  if (HAL_I2CEx_ConfigDigitalFilter(&h, 0) != HAL_OK) Error_Handler();
}

void spi_init(SPI_HandleTypeDef& h, SPI_TypeDef* instance, uint32_t prescaler) {
  h.Instance = instance;
  h.Init.Mode = SPI_MODE_MASTER;
  h.Init.Direction = SPI_DIRECTION_2LINES;
  h.Init.DataSize = SPI_DATASIZE_8BIT;
  h.Init.CLKPolarity = SPI_POLARITY_LOW;
  h.Init.CLKPhase = SPI_PHASE_1EDGE;
  h.Init.NSS = SPI_NSS_SOFT;
  h.Init.BaudRatePrescaler = prescaler;
  h.Init.FirstBit = SPI_FIRSTBIT_MSB;
  h.Init.TIMode = SPI_TIMODE_DISABLE;
  h.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
  h.Init.CRCPolynomial = 7;
  h.Init.CRCLength = SPI_CRC_LENGTH_DATASIZE;
  h.Init.NSSPMode = SPI_NSS_PULSE_ENABLE;
  if (HAL_SPI_Init(&h) != HAL_OK) Error_Handler();
}

void uart_init(UART_HandleTypeDef& h, USART_TypeDef* instance) {
  h.Instance = instance;
  h.Init.BaudRate = 115200;
  h.Init.WordLength = UART_WORDLENGTH_8B;
  h.Init.StopBits = UART_STOPBITS_1;
  h.Init.Parity = UART_PARITY_NONE;
  h.Init.Mode = UART_MODE_TX_RX;
  h.Init.HwFlowCtl = UART_HWCONTROL_NONE;
  h.Init.OverSampling = UART_OVERSAMPLING_16;
  h.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  h.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_RXOVERRUNDISABLE_INIT | UART_ADVFEATURE_DMADISABLEONERROR_INIT;
  h.AdvancedInit.OverrunDisable = UART_ADVFEATURE_OVERRUN_DISABLE;
  h.AdvancedInit.DMADisableonRxError = UART_ADVFEATURE_DMA_DISABLEONRXERROR;
  if (HAL_UART_Init(&h) != HAL_OK) Error_Handler();
}

// A 1 ms time base: 48 MHz / (1 + 1) / (23999 + 1).
void millisecond_timer_init(TIM_HandleTypeDef& h, TIM_TypeDef* instance) {
  TIM_MasterConfigTypeDef master = {};
  h.Instance = instance;
  h.Init.Prescaler = 1;
  h.Init.CounterMode = TIM_COUNTERMODE_UP;
  h.Init.Period = 23999;
  h.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  h.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
  if (HAL_TIM_Base_Init(&h) != HAL_OK) Error_Handler();
  if (instance == TIM14) return;
  master.MasterOutputTrigger = TIM_TRGO_RESET;
  master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(&h, &master) != HAL_OK) Error_Handler();
}

}  // namespace

void MX_I2C1_Init(void) { i2c_init(hi2c1, I2C1, 0x0000020B); }

void MX_I2C2_Init(void) { i2c_init(hi2c2, I2C2, 0x2010091A); }

void MX_SPI1_Init(void) { spi_init(hspi1, SPI1, SPI_BAUDRATEPRESCALER_32); }

void MX_SPI2_Init(void) { spi_init(hspi2, SPI2, SPI_BAUDRATEPRESCALER_16); }

void MX_USART1_UART_Init(void) { uart_init(huart1, USART1); }

void MX_USART2_UART_Init(void) { uart_init(huart2, USART2); }

void MX_ADC_Init(void) {
  ADC_ChannelConfTypeDef channel = {};
  hadc.Instance = ADC1;
  hadc.Init.ClockPrescaler = ADC_CLOCK_ASYNC_DIV1;
  hadc.Init.Resolution = ADC_RESOLUTION_12B;
  hadc.Init.DataAlign = ADC_DATAALIGN_RIGHT;
  hadc.Init.ScanConvMode = ADC_SCAN_DIRECTION_FORWARD;
  hadc.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
  hadc.Init.LowPowerAutoWait = DISABLE;
  hadc.Init.LowPowerAutoPowerOff = DISABLE;
  hadc.Init.ContinuousConvMode = DISABLE;
  hadc.Init.DiscontinuousConvMode = DISABLE;
  hadc.Init.ExternalTrigConv = ADC_SOFTWARE_START;
  hadc.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
  hadc.Init.DMAContinuousRequests = DISABLE;
  hadc.Init.Overrun = ADC_OVR_DATA_PRESERVED;
  if (HAL_ADC_Init(&hadc) != HAL_OK) Error_Handler();
  channel.Channel = ADC_CHANNEL_0;
  channel.Rank = ADC_RANK_CHANNEL_NUMBER;
  channel.SamplingTime = ADC_SAMPLETIME_239CYCLES_5;
  if (HAL_ADC_ConfigChannel(&hadc, &channel) != HAL_OK) Error_Handler();
}

void MX_TIM1_Init(void) {
  TIM_ClockConfigTypeDef clock = {};
  TIM_MasterConfigTypeDef master = {};
  htim1.Instance = TIM1;
  htim1.Init.Prescaler = 47;
  htim1.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim1.Init.Period = 65534;
  htim1.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim1.Init.RepetitionCounter = 0;
  htim1.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim1) != HAL_OK) Error_Handler();
  clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  if (HAL_TIM_ConfigClockSource(&htim1, &clock) != HAL_OK) Error_Handler();
  master.MasterOutputTrigger = TIM_TRGO_RESET;
  master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(&htim1, &master) != HAL_OK) Error_Handler();
}

void MX_TIM6_Init(void) { millisecond_timer_init(htim6, TIM6); }

void MX_TIM7_Init(void) { millisecond_timer_init(htim7, TIM7); }

void MX_TIM14_Init(void) { millisecond_timer_init(htim14, TIM14); }

void MX_RTC_Init(void) {
  RTC_TimeTypeDef time = {};
  RTC_DateTypeDef date = {};
  RTC_AlarmTypeDef alarm = {};

  hrtc.Instance = RTC;
  hrtc.Init.HourFormat = RTC_HOURFORMAT_24;
  hrtc.Init.AsynchPrediv = 127;
  hrtc.Init.SynchPrediv = 255;
  hrtc.Init.OutPut = RTC_OUTPUT_DISABLE;
  hrtc.Init.OutPutPolarity = RTC_OUTPUT_POLARITY_HIGH;
  hrtc.Init.OutPutType = RTC_OUTPUT_TYPE_OPENDRAIN;
  if (HAL_RTC_Init(&hrtc) != HAL_OK) Error_Handler();

  time.Hours = 0x12;
  time.Minutes = 0x43;
  time.Seconds = 0x00;
  time.DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
  time.StoreOperation = RTC_STOREOPERATION_RESET;
  if (HAL_RTC_SetTime(&hrtc, &time, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();
  date.WeekDay = RTC_WEEKDAY_THURSDAY;
  date.Month = RTC_MONTH_AUGUST;
  date.Date = 0x22;
  date.Year = 0x24;
  if (HAL_RTC_SetDate(&hrtc, &date, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();

  // Daily at 11:05:50: the day is masked.
  alarm.AlarmTime.Hours = 0x11;
  alarm.AlarmTime.Minutes = 0x05;
  alarm.AlarmTime.Seconds = 0x50;
  alarm.AlarmTime.SubSeconds = 0;
  alarm.AlarmTime.DayLightSaving = RTC_DAYLIGHTSAVING_NONE;
  alarm.AlarmTime.StoreOperation = RTC_STOREOPERATION_RESET;
  alarm.AlarmMask = RTC_ALARMMASK_DATEWEEKDAY;
  alarm.AlarmSubSecondMask = RTC_ALARMSUBSECONDMASK_ALL;
  alarm.AlarmDateWeekDaySel = RTC_ALARMDATEWEEKDAYSEL_DATE;
  alarm.AlarmDateWeekDay = 0x22;
  alarm.Alarm = RTC_ALARM_A;
  if (HAL_RTC_SetAlarm_IT(&hrtc, &alarm, RTC_FORMAT_BCD) != HAL_OK) Error_Handler();
}

void Start_Timer_6_interrupt(void) {
  RCC->APB1ENR |= RCC_APB1ENR_TIM6EN;
  TIM6->PSC = 1;
  TIM6->ARR = 23999;
  TIM6->EGR = TIM_EGR_UG;
  TIM6->DIER |= TIM_DIER_UIE;
  NVIC_EnableIRQ(TIM6_IRQn);
  TIM6->CR1 = TIM_CR1_CEN;
}

namespace {

void configure_peripherals(bool with_rtc) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_DMA_Init();
  MX_I2C1_Init();
  if (with_rtc) MX_RTC_Init();
  MX_TIM1_Init();
  MX_TIM6_Init();
  MX_TIM7_Init();
  MX_TIM14_Init();
  MX_I2C2_Init();
  MX_SPI1_Init();
  MX_SPI2_Init();
  MX_USART1_UART_Init();
  MX_USART2_UART_Init();
  MX_FATFS_Init();
  MX_ADC_Init();

  HAL_TIM_Base_Start_IT(&htim7);
  HAL_TIM_Base_Start_IT(&htim1);
  HAL_TIM_Base_Start_IT(&htim6);
  HAL_TIM_Base_Start_IT(&htim14);

  // Reception runs from here on through the receive interrupt alone.
  UART_HandleTypeDef* const links[] = {&huart1, &huart2};
  for (UART_HandleTypeDef* h : links) {
    (void)READ_REG(h->Instance->RDR);  // drops a byte that arrived before reception was set up
    h->Instance->ICR = USART_ICR_ORECF;
    h->Instance->CR1 |= USART_CR1_RXNEIE;
  }
}

}  // namespace

void main_function(void) { configure_peripherals(true); }

void main_function_wakeup(void) { configure_peripherals(false); }
