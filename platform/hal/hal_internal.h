// What the HAL's own sources share; not for the firmware.
#pragma once

#include "hal.h"

// Polls `done` until it holds or `timeout_ms` of the tick have passed (the
// tick is the only time base every HAL operation can rely on). The wait
// hint lets a simulated board skip to the next event; on the chip it costs
// nothing.
template <class Pred>
static inline bool hal_wait(Pred done, uint32_t timeout_ms) {
  uint32_t start = HAL_GetTick();
  while (!done()) {
    if (timeout_ms != HAL_MAX_DELAY && HAL_GetTick() - start >= timeout_ms) return done();
    hal_wait_hint();
  }
  return true;
}

// The SysTick priority last given to HAL_InitTick, for a clock change that
// restarts the tick.
extern "C" uint32_t hal_tick_priority(void);

// A time-out that bounds a whole operation: each wait inside it gets what is
// left of `timeout_ms`.
struct HalDeadline {
  uint32_t start;
  uint32_t timeout_ms;

  explicit HalDeadline(uint32_t timeout) : start(HAL_GetTick()), timeout_ms(timeout) {}
  uint32_t left() const {
    if (timeout_ms == HAL_MAX_DELAY) return HAL_MAX_DELAY;
    uint32_t spent = HAL_GetTick() - start;
    return spent >= timeout_ms ? 0 : timeout_ms - spent;
  }
};
