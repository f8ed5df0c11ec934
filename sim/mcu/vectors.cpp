// The vector table, as the chip's start-up code lays it out: each entry is
// the firmware's handler of that name when it has one. The simulated
// processor takes SysTick and the interrupt lines; the core's faults stay
// with the simulator.
#include "hal_vectors.h"
#include "mcu.h"

#define WEAK_HANDLER(irq, name) extern "C" __attribute__((weak)) void name();
HAL_VECTORS(WEAK_HANDLER)
#undef WEAK_HANDLER

namespace sim {

void install_default_vectors(Mcu& mcu) {
  struct Entry {
    int irq;
    Mcu::Handler handler;
  };
#define ENTRY(irq, name) {irq, name},
  const Entry table[] = {HAL_VECTORS(ENTRY)};
#undef ENTRY
  for (const auto& e : table)
    if (e.irq >= SysTick_IRQn) mcu.set_vector(e.irq, e.handler);
}

}  // namespace sim
