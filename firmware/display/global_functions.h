// Indicator LEDs (active low), the board's two power rails and the
// millisecond busy wait on the TIM6 tick. Main loop only.
#pragma once

#include <stdint.h>

void Blue_ON(void);
void Blue_OFF(void);
void Red_ON(void);
void Red_OFF(void);
void Green_ON(void);
void Green_OFF(void);
void All_Led_Off(void);

void Enable_Power_On_Board(void);
void Disable_Power_On_Board(void);

// Waits `set_time` + 1 ticks of the 1 ms TIM6 interrupt from the next tick
// on. Never from an interrupt handler or with interrupts masked.
void delayms_delay(uint32_t set_time);
