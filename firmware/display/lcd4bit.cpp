// 16x2 character LCD in 4-bit mode, paced by fixed waits (the controller's
// busy flag is never read: R/W is tied low on the board).
#include "lcd4bit.h"

#include <stdio.h>
#include <string.h>

#include "main.h"
#include "number_format.h"

namespace {

// TIM1 counts 0..65534 and wraps: 65535 counts a period.
constexpr uint32_t kTim1Period = 65535u;

constexpr uint8_t kLine1 = 0x80, kLine2 = 0xC0, kLine3 = 0x94, kLine4 = 0xD4;
constexpr uint8_t kVisibleColumns = 16;
// One line of display memory; a longer text would run on into the other line.
constexpr uint32_t kLineMemory = 40;

// RS and the data lines settle before E rises: the controller's address
// set-up time is 60 ns at most (HD44780U datasheet, bus timing, write
// operation: tAS 40 ns at 4.5-5.5 V, 60 ns at 2.7-4.5 V). Two counts of the
// microsecond timer are at least one whole count, whatever the phase of its
// prescaler, so the wait holds at any core clock and any inlining.
constexpr uint32_t kAddressSetupUs = 2;
constexpr uint32_t kEnablePulseUs = 30;

void send_spaces(uint8_t count, uint32_t pause_ms) {
  for (uint8_t i = 0; i < count; ++i) {
    lcd_data(' ');
    if (pause_ms) HAL_Delay(pause_ms);
  }
}

// Address instruction of a column on line 1 or 2; 0 for any other line.
uint8_t position(uint8_t line, uint8_t col) {
  if (line == 1) return static_cast<uint8_t>(kLine1 | col);
  if (line == 2) return static_cast<uint8_t>(kLine2 | col);
  return 0;
}

}  // namespace

uint32_t delay_while_high(uint32_t us, GPIO_TypeDef* port, uint16_t pin) {
  // A stopped timer would never reach the target.
  if ((READ_REG(TIM1->CR1) & TIM_CR1_CEN) == 0) return us;
  TIM1->CNT = 0;
  // Elapsed counts are summed across wraps, so a poll delayed by an
  // interrupt near the end of the period cannot stretch the wait by a period.
  uint32_t elapsed = 0;
  uint32_t last = 0;
  while (elapsed < us) {
    if (port && HAL_GPIO_ReadPin(port, pin) == GPIO_PIN_RESET) return elapsed;
    uint32_t now = READ_REG(TIM1->CNT);
    elapsed += now >= last ? now - last : now + kTim1Period - last;
    last = now;
  }
  return elapsed;
}

void delay(uint32_t us) { delay_while_high(us, nullptr, 0); }

void lcd_send_command(uint8_t char_val, uint8_t rs) {
  HAL_GPIO_WritePin(LCD_RS_GPIO_Port, LCD_RS_Pin, rs ? GPIO_PIN_SET : GPIO_PIN_RESET);
  GPIOB->ODR = READ_REG(GPIOB->ODR) & ~0x0Fu;
  GPIOB->ODR = READ_REG(GPIOB->ODR) | (char_val & 0x0Fu);
  delay(kAddressSetupUs);
  HAL_GPIO_WritePin(LCD_DEN_GPIO_Port, LCD_DEN_Pin, GPIO_PIN_SET);
  delay(kEnablePulseUs);
  HAL_GPIO_WritePin(LCD_DEN_GPIO_Port, LCD_DEN_Pin, GPIO_PIN_RESET);
  delay(kEnablePulseUs);
}

void lcd_cmd(char cmd) {
  uint8_t c = static_cast<uint8_t>(cmd);
  lcd_send_command(static_cast<uint8_t>(c >> 4), 0);
  lcd_send_command(static_cast<uint8_t>(c & 0x0F), 0);
}

void lcd_data(unsigned char dat) {
  lcd_send_command(static_cast<uint8_t>(dat >> 4), 1);
  lcd_send_command(static_cast<uint8_t>(dat & 0x0F), 1);
}

void LCD_sendstring(unsigned char* var) {
  while (*var) lcd_data(*var++);
}

void lcd_init(void) {
  HAL_Delay(50);
  // Until the 4-bit switch the controller takes one write per instruction
  // (only D7-D4 are wired), so these go as single nibbles: a second nibble
  // would be a stray instruction and leave the byte pairing one nibble out.
  lcd_send_command(0x3, 0);
  HAL_Delay(5);
  lcd_send_command(0x3, 0);
  HAL_Delay(1);
  lcd_send_command(0x3, 0);
  HAL_Delay(10);
  lcd_send_command(0x2, 0);  // 4-bit interface from here on
  HAL_Delay(10);
  lcd_cmd(0x28);  // 4-bit, 2 lines, 5x8 dots
  HAL_Delay(10);
  lcd_cmd(0x08);  // display off
  HAL_Delay(10);
  lcd_cmd(0x01);  // clear
  HAL_Delay(10);
  lcd_cmd(0x06);  // increment, no shift
  HAL_Delay(10);
  lcd_cmd(0x06);
  HAL_Delay(10);
  lcd_cmd(0x0C);  // display on, cursor off, no blink
  HAL_Delay(10);
}

void lcd_erase(void) {
  lcd_cmd(static_cast<char>(kLine1));
  send_spaces(kVisibleColumns, 1);
  lcd_cmd(static_cast<char>(kLine2));
  send_spaces(kVisibleColumns, 1);
}

void lcd_line_clear(unsigned char line_number) {
  switch (line_number) {
    case 1:
      lcd_cmd(static_cast<char>(kLine1));
      send_spaces(kVisibleColumns, 0);
      lcd_cmd(static_cast<char>(kLine1));
      break;
    case 2:
      lcd_cmd(static_cast<char>(kLine2));
      send_spaces(kVisibleColumns, 0);
      lcd_cmd(static_cast<char>(kLine2));
      break;
    case 3:
      lcd_cmd(static_cast<char>(kLine3));
      send_spaces(20, 0);
      break;
    case 4:
      lcd_cmd(static_cast<char>(kLine4));
      send_spaces(20, 0);
      break;
    default:
      break;
  }
}

void Send_String_on_line(unsigned char line_number, unsigned char* var) {
  lcd_line_clear(line_number);
  for (uint32_t n = 0; var[n] && n < kLineMemory; ++n) lcd_data(var[n]);
}

uint8_t Disp_Str(uint8_t Line_number, uint8_t Col_number, unsigned char* var) {
  // The whole length counts (not its low 8 bits), and a column past the
  // visible ones is refused rather than wrapped into another address.
  if (Col_number > kVisibleColumns) return 2;
  size_t len = strlen(reinterpret_cast<const char*>(var));
  if (len > static_cast<size_t>(kVisibleColumns - Col_number)) return 2;
  uint8_t pos = position(Line_number, Col_number);
  if (pos) lcd_cmd(static_cast<char>(pos));
  LCD_sendstring(var);
  return 1;
}

uint8_t Disp_float(uint8_t Line_number, uint8_t Col_number, double val, uint8_t decimal_pos) {
  if (decimal_pos < 1 || decimal_pos > 4) return 2;
  uint8_t pos = position(Line_number, Col_number);
  if (pos == 0 || Col_number >= kVisibleColumns) return 2;
  // Large values give long texts: the buffer takes what fits on a line, and
  // writing stops at the last visible column.
  char text[kLineMemory];
  format_fixed(text, sizeof text, val, 6);  // "%f"
  uint8_t col = Col_number;
  uint8_t decimals = 0;
  bool after_point = false;
  lcd_cmd(static_cast<char>(pos));
  for (const char* p = text; *p && col < kVisibleColumns; ++p) {
    lcd_data(static_cast<unsigned char>(*p));
    ++col;
    ++pos;
    lcd_cmd(static_cast<char>(pos));
    if (after_point && ++decimals >= decimal_pos) break;
    if (*p == '.') after_point = true;
  }
  return 1;
}

uint8_t Disp_number(uint8_t Line_number, uint8_t Col_number, uint32_t disp_number) {
  if (disp_number > 999999u) return 0;
  if (Col_number >= kVisibleColumns) return 0;
  char text[7];
  snprintf(text, sizeof text, "%6lu", static_cast<unsigned long>(disp_number));
  uint8_t pos = position(Line_number, Col_number);
  if (pos) lcd_cmd(static_cast<char>(pos));
  for (uint8_t i = 0; i < 6 && text[i]; ++i)
    if (text[i] != ' ') lcd_data(static_cast<unsigned char>(text[i]));
  return 1;
}
