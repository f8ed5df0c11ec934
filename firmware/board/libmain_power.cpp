// Power supervision: the battery measurement on ADC channel 0, the
// end-of-cycle power check with its sleep in STOP mode and the resume, and
// the shutdown that leaves every pin an input.
#include "Board_Functions.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "variables.h"

namespace {

constexpr int kSamples = 8;
constexpr uint32_t kConversionWaitMs = 50;
// Eight samples summing above this average more than the divider's full
// scale; such readings count as full scale.
constexpr uint32_t kLargestSum = 0x6727;
constexpr uint32_t kFullScaleCode = 3300;

// Mains gone (the flag follows edges only: a board started on battery runs
// on until the line has changed once) and no key press waiting for a cycle.
bool mains_gone() {
  return mains_present_flag == 1 && HAL_GPIO_ReadPin(MAINS_INPUT_GPIO_Port, MAINS_INPUT_Pin) == GPIO_PIN_RESET;
}

bool sleep_still_due() { return mains_gone() && User_Key_Flag != 1; }

}  // namespace

void Read_Adc_and_update_Battery_Status(void) {
  uint32_t sum = 0;
  for (int i = 0; i < kSamples; ++i) {
    HAL_ADC_Start(&hadc);
    // A conversion that timed out still adds whatever the data register holds.
    HAL_ADC_PollForConversion(&hadc, kConversionWaitMs);
    sum += HAL_ADC_GetValue(&hadc) & 0x0FFF;
    HAL_ADC_Stop(&hadc);
  }
  uint32_t average = sum <= kLargestSum ? sum >> 3 : kFullScaleCode;
  // A code of 3200 reads as 8.4 V through the divider.
  float volts = static_cast<float>(static_cast<double>(static_cast<float>(average)) * 8.4);
  rtc.Battery_voltage = volts / 3200.0f;
}

void Check_Power(void) {
  Read_Adc_and_update_Battery_Status();
  if (!mains_gone()) return;

  lcd_erase();
  Send_String_on_line(1, "<Going to Sleep>");
  // Nothing of the file system may be pending while the card is asleep.
  f_close(&fil);
  All_Led_Off();
  Disable_Power_On_Board();
  Stop_LCD_Backlight();
  // The Wi-Fi module is a load like the others; Veltor_Reinit enables it again.
  HAL_GPIO_WritePin(WIFI_EN_GPIO_Port, WIFI_EN_Pin, GPIO_PIN_RESET);
  HAL_SuspendTick();
  // The mains or the key may have come back since the check above, their
  // handlers already run. With interrupts masked the check is made again;
  // an edge after it stays pending, and a pending line ends the wait at
  // once. Cancelled, the sleep still resumes as after a wake-up: the loads
  // are off.
  __disable_irq();
  if (sleep_still_due()) HAL_PWR_EnterSTOPMode(PWR_MAINREGULATOR_ON, PWR_STOPENTRY_WFI);
  __enable_irq();

  // The chip wakes on the 8 MHz HSI. The key and mains callbacks set the
  // clock up again, but the RTC alarm, the sensor lines and a mains edge
  // that reads low do not, and lcd_init below waits on the tick.
  SystemClock_Config();
  HAL_ResumeTick();
  // The rails were off: the modem has lost its session and the GNSS engine.
  modem_restart_flag = 1;

  Enable_Power_On_Board();
  Start_LCD_Backlight();
  lcd_init();
  lcd_erase();
  Veltor_Reinit();
  Send_String_on_line(1, "Power Resumed.");
}

void change_port_pin_to_input(uint8_t Port_Number, uint16_t GPIO_Pin_number) {
  GPIO_TypeDef* const ports[] = {GPIOA, GPIOB, GPIOC, GPIOD};
  if (Port_Number >= sizeof ports / sizeof ports[0] || GPIO_Pin_number == 0) return;
  GPIO_InitTypeDef gpio = {};
  gpio.Pin = GPIO_Pin_number;
  gpio.Mode = GPIO_MODE_INPUT;
  gpio.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(ports[Port_Number], &gpio);
}

void Shut_down_devices_and_make_all_pins_as_input(void) {
  // The bus pins go with the buses; later file operations then fail cleanly
  // instead of reaching a card whose bus is gone.
  f_mount(nullptr, "D", 0);
  HAL_I2C_DeInit(&hi2c2);
  HAL_I2C_DeInit(&hi2c1);
  HAL_SPI_DeInit(&hspi2);
  HAL_SPI_DeInit(&hspi1);
  HAL_UART_DeInit(&huart1);
  HAL_UART_DeInit(&huart2);
  Disable_Power_On_Board();

  GPIO_InitTypeDef key = {};
  key.Pin = USER_SW_Pin;
  key.Mode = GPIO_MODE_ANALOG;
  key.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(USER_SW_GPIO_Port, &key);

  HAL_GPIO_WritePin(XSHUT_GPIO_Port, XSHUT_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(SPI2_CS_GPIO_Port, SPI2_CS_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_13, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_2, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOC, GPIO_PIN_3, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(SPI1_CS_GPIO_Port, SPI1_CS_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_5, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_6, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOA, GPIO_PIN_7, GPIO_PIN_RESET);

  constexpr uint8_t kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3;
  for (uint8_t pin = 0; pin <= 7; ++pin) change_port_pin_to_input(kPortA, static_cast<uint16_t>(1u << pin));
  for (uint8_t pin = 0; pin <= 7; ++pin) change_port_pin_to_input(kPortB, static_cast<uint16_t>(1u << pin));
  for (uint8_t pin = 1; pin <= 7; ++pin) change_port_pin_to_input(kPortC, static_cast<uint16_t>(1u << pin));
  change_port_pin_to_input(kPortD, LCD_RS_Pin);
  // The upper pins that drive something: the modem's reset and power key,
  // the Wi-Fi enable and GPIO4 (PA13/PA14 stay the debug port, PA9/PA10
  // went with USART1); the I2C2 and SPI2 pins, the card's select and LED3;
  // LED1, the distance sensor's shutdown, the second card select, the
  // backlight and the LCD's enable (PC13 is the key, analog above).
  constexpr uint16_t kUpperA[] = {RESET_EG_Pin, PWRKEY_EG_Pin, WIFI_EN_Pin, GPIO4_Pin};
  constexpr uint16_t kUpperB[] = {GPIO_PIN_10, GPIO_PIN_11, SPI2_CS_Pin, GPIO_PIN_13, LED3_Pin};
  constexpr uint16_t kUpperC[] = {LED1_Pin, XSHUT_Pin, SPI2_CSC10_Pin, LCD_EN_Pin, LCD_DEN_Pin};
  for (uint16_t pin : kUpperA) change_port_pin_to_input(kPortA, pin);
  for (uint16_t pin : kUpperB) change_port_pin_to_input(kPortB, pin);
  for (uint16_t pin : kUpperC) change_port_pin_to_input(kPortC, pin);
}
