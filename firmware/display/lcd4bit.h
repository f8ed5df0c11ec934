// 16x2 character LCD (HD44780-compatible controller) in 4-bit mode:
// RS on PD2, E on PC12, D4-D7 on PB0-PB3. The controller is never read; fixed
// waits pace every write. Also the microsecond busy wait on TIM1.
#pragma once

#include <stdint.h>

#include "hal.h"

// Busy wait of `us` microseconds (0 to 65534) on TIM1's free-running 1 MHz counter.
void delay(uint32_t us);
// Waits up to `us` microseconds, less once the pin reads low (checked
// between timer reads; no pin when `port` is null); returns the
// microseconds waited.
uint32_t delay_while_high(uint32_t us, GPIO_TypeDef* port, uint16_t pin);

// One nibble (low 4 bits of `char_val`) with RS at `rs`.
void lcd_send_command(uint8_t char_val, uint8_t rs);
void lcd_cmd(char cmd);
void lcd_data(unsigned char dat);
void LCD_sendstring(unsigned char* var);

void lcd_init(void);
// Blanks both lines (spaces, not the clear instruction).
void lcd_erase(void);
// Blanks line 1 to 4; any other line number writes nothing.
void lcd_line_clear(unsigned char line_number);
// Clears the line, then writes `var` from its first column.
void Send_String_on_line(unsigned char line_number, unsigned char* var);
// Text at a position: 1 = written, 2 = does not fit in the 16 columns.
uint8_t Disp_Str(uint8_t Line_number, uint8_t Col_number, unsigned char* var);
// Decimal value with `decimal_pos` (1-4) decimals: 1 = written, 2 = bad decimal_pos.
uint8_t Disp_float(uint8_t Line_number, uint8_t Col_number, double val, uint8_t decimal_pos);
// Whole number up to 999999 without leading blanks: 1 = written, 0 = too large.
uint8_t Disp_number(uint8_t Line_number, uint8_t Col_number, uint32_t disp_number);

// Texts in string literals are passed by many callers.
inline void Send_String_on_line(unsigned char line_number, const char* var) {
  Send_String_on_line(line_number, reinterpret_cast<unsigned char*>(const_cast<char*>(var)));
}
inline uint8_t Disp_Str(uint8_t Line_number, uint8_t Col_number, const char* var) {
  return Disp_Str(Line_number, Col_number, reinterpret_cast<unsigned char*>(const_cast<char*>(var)));
}
