// The register blocks the firmware sees on this build: one register object
// per word of each block of the HAL's memory map, holding the word's bus
// address. Where the accesses go is the linking program's choice
// (hal_host_reg_read / hal_host_reg_write): the simulated board's bus, or a
// test's stand-in.
#include <cstddef>

#include "hal.h"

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
