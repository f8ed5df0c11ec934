// The register objects' reads and writes, onto the simulated
// microcontroller's bus (its address decoder and the models behind it).
#include "hal.h"
#include "mcu.h"

__attribute__((noinline)) uint32_t hal_host_reg_read(uint32_t address, unsigned bytes) {
  // The caller's return address tells one polling loop from two reads in a row.
  return sim::Mcu::current().firmware_read(address, bytes, __builtin_return_address(0));
}

void hal_host_reg_write(uint32_t address, uint32_t value, unsigned bytes) {
  sim::Mcu::current().firmware_write(address, value, bytes);
}
