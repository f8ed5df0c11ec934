// The register blocks the firmware sees: one register object per word of
// each block, holding the word's bus address.
#include <cstddef>

#include "hal.h"
#include "mcu.h"

namespace {

template <class Block>
Block host_block(uint32_t base) {
  static_assert(sizeof(Block) % sizeof(HostReg) == 0, "a block is a whole number of registers");
  Block block;
  auto* regs = reinterpret_cast<HostReg*>(&block);
  for (std::size_t i = 0; i < sizeof(Block) / sizeof(HostReg); ++i)
    regs[i].address = base + static_cast<uint32_t>(i * sizeof(HostReg));
  return block;
}

}  // namespace

#define HAL_HOST_BLOCK_DEFINITION(name, type, base) type hal_block_##name = host_block<type>(base);
HAL_REGISTER_BLOCKS(HAL_HOST_BLOCK_DEFINITION)
#undef HAL_HOST_BLOCK_DEFINITION

__attribute__((noinline)) uint32_t hal_host_reg_read(uint32_t address, unsigned bytes) {
  // The caller's return address tells one polling loop from two reads in a row.
  return sim::Mcu::current().firmware_read(address, bytes, __builtin_return_address(0));
}

void hal_host_reg_write(uint32_t address, uint32_t value, unsigned bytes) {
  sim::Mcu::current().firmware_write(address, value, bytes);
}
