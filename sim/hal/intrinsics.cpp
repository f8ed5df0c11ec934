// The core intrinsics on the simulated processor. WFI reads SCB SCR
// SLEEPDEEP as the core does: set, the chip enters STOP mode (PWR PDDS would
// ask for STANDBY, which the board does not model); clear, the processor
// sleeps until an interrupt is pending.
#include "hal_intrinsics.h"

#include "mcu.h"

using sim::Mcu;

namespace {
Mcu& M() { return Mcu::current(); }
}  // namespace

extern "C" {

void __disable_irq(void) { M().nvic.set_primask(true); }

void __enable_irq(void) {
  M().nvic.set_primask(false);
  M().take_interrupts();
}

void __NOP(void) { M().spend(1); }

void __DSB(void) { M().spend(1); }

void __ISB(void) { M().spend(1); }

void __WFI(void) {
  Mcu& m = M();
  m.spend(1);
  if (m.scb.sleepdeep()) {
    if (m.pwr.standby_selected()) m.bus_violation("PWR: STANDBY entry (PDDS) is not modelled; STOP mode taken instead");
    m.enter_stop_mode();
    return;
  }
  // Until an interrupt is pending, or has been taken on the way.
  uint64_t entries = m.nvic.entries();
  while (m.nvic.entries() == entries && !m.nvic.anything_pending()) m.idle();
  m.take_interrupts();
}

void hal_wait_hint(void) { M().idle(); }

}  // extern "C"
