// Register blocks of the simulated microcontroller. Each register is an
// object holding its bus address; its reads and writes go through the
// microcontroller's address decoder to the peripheral model there, so code
// that pokes registers behaves as on the chip (reading RDR clears RXNE,
// writing ODR moves pins). A read is always written out (READ_REG): a
// register object never converts to a value by itself, so a discarded read
// cannot silently vanish on this build while it happens on the chip.
#pragma once

#include <stdint.h>

uint32_t hal_host_reg_read(uint32_t address, unsigned bytes);
void hal_host_reg_write(uint32_t address, uint32_t value, unsigned bytes);

struct HostReg {
  uint32_t address;

  // Inlined in every build, so the read's return address is the firmware's
  // own instruction (a polling loop is told by it), also at -O0.
  __attribute__((always_inline)) uint32_t read() const { return hal_host_reg_read(address, 4); }
  HostReg &operator=(uint32_t v) { hal_host_reg_write(address, v, 4); return *this; }
  HostReg &operator=(const HostReg &) = delete;
  HostReg &operator|=(uint32_t v) { return *this = (read() | v); }
  HostReg &operator&=(uint32_t v) { return *this = (read() & v); }
  HostReg &operator^=(uint32_t v) { return *this = (read() ^ v); }
  __attribute__((always_inline)) uint8_t read8() const { return static_cast<uint8_t>(hal_host_reg_read(address, 1)); }
  void write8(uint8_t v) { hal_host_reg_write(address, v, 1); }
};
static_assert(sizeof(HostReg) == 4, "a register object takes the place of one register");

#define HAL_REG HostReg
#include "hal_memory_map.h"

#define HAL_HOST_BLOCK_DECLARATION(name, type, base) extern type hal_block_##name;
HAL_REGISTER_BLOCKS(HAL_HOST_BLOCK_DECLARATION)
#undef HAL_HOST_BLOCK_DECLARATION

#define HAL_BLOCK(type, name) (&hal_block_##name)

#define READ_REG(REG) ((REG).read())
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG8(REG) ((REG).read8())
#define WRITE_REG8(REG, VAL) ((REG).write8(static_cast<uint8_t>(VAL)))
