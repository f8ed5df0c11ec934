// The timer callback of the board library: TIM14's 1 ms counters.
#pragma once

#include "hal.h"

void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);
