// Shared pieces of the simulated board's HAL back end.
#pragma once

#include "hal.h"
#include "mcu.h"

namespace sim {

inline Mcu& M() { return Mcu::current(); }
// The cost of entering a HAL function on the processor.
inline void hal_call() { M().spend(Mcu::kHalCallCycles); }

// Peripheral model behind a register block, found from the block's address.
template <class Model, class Block>
Model& model_of(Block* block) {
  uint32_t offset = 0;
  return *static_cast<Model*>(M().decode(reinterpret_cast<const HostReg*>(block)->address, &offset));
}

// Blocks until `done()` holds or `timeout_ms` of the HAL tick have passed.
template <class Pred>
bool wait_until(Pred done, uint32_t timeout_ms) {
  uint32_t start = HAL_GetTick();
  while (!done()) {
    if (timeout_ms != HAL_MAX_DELAY && HAL_GetTick() - start >= timeout_ms) return done();
    M().idle();
  }
  return true;
}

}  // namespace sim
