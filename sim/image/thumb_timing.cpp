#include "image/thumb_timing.h"

#include <bit>
#include <cstring>

namespace sim {

namespace {

struct Insn {
  uint8_t cycles = 1;
  uint8_t stalls = 0;
  bool conditional = false;
  bool branch = false;
  bool writes = false;  // memory, PRIMASK or special registers; or it traps or waits
  bool ends = false;
};

uint8_t listed(uint16_t i) { return static_cast<uint8_t>(std::popcount(static_cast<unsigned>(i & 0xFF))); }

constexpr bool kBranch = true, kWrites = true;

Insn decode16(uint16_t i) {
  Insn d;
  if (i < 0x4400) return d;  // shifts, add/sub/mov/cmp immediate, data processing (MULS included)
  if (i < 0x4700) {          // ADD, CMP, MOV with high registers
    bool to_pc = (i & 0x87) == 0x87 && (i & 0x0300) != 0x0100;
    if (to_pc) d = {3, 1, false, kBranch};
    return d;
  }
  if (i < 0x4800) return {3, 1, false, kBranch};            // BX, BLX
  if (i < 0x5000) return {2, 1};                            // LDR literal: a data read from flash
  if (i < 0x5600) return {2, 0, false, false, kWrites};     // STR, STRH, STRB (register)
  if (i < 0x6000) return {2};                               // loads (register)
  if (i < 0xA000) return {2, 0, false, false, !(i & 0x0800)};  // load/store immediate, SP-relative
  if (i < 0xB000) return d;                                 // ADR, ADD Rd, SP
  if (i < 0xC000) {
    switch (i & 0x0F00) {
      case 0x0000:  // ADD/SUB SP
      case 0x0200:  // SXTH, SXTB, UXTH, UXTB
      case 0x0A00:  // REV, REV16, REVSH
        return d;
      case 0x0400:
      case 0x0500:  // PUSH
        return {static_cast<uint8_t>(1 + listed(i) + ((i >> 8) & 1)), 0, false, false, kWrites};
      case 0x0C00:
      case 0x0D00:  // POP
        return (i & 0x0100) ? Insn{static_cast<uint8_t>(4 + listed(i)), 1, false, kBranch}
                            : Insn{static_cast<uint8_t>(1 + listed(i))};
      case 0x0F00:  // hints: NOP and YIELD; WFE and WFI take two, and wait; SEV signals
        return {static_cast<uint8_t>((i & 0xF0) == 0x20 || (i & 0xF0) == 0x30 ? 2 : 1), 0, false, false,
                (i & 0xF0) > 0x10};
      default:  // CPS, BKPT and the rest
        return {1, 0, false, false, kWrites};
    }
  }
  if (i < 0xD000)  // STM, LDM
    return {static_cast<uint8_t>(1 + listed(i)), 0, false, false, (i & 0x0800) == 0};
  if (i < 0xDE00) return {1, 0, true, kBranch};          // B<cond>
  if (i < 0xE000) return {1, 0, false, false, kWrites};  // UDF, SVC
  if (i < 0xE800) return {3, 1, false, kBranch};         // B
  return {1, 0, false, false, kWrites};
}

}  // namespace

BlockCost thumb_block_cost(const uint8_t* code, uint32_t size) {
  BlockCost c;
  bool writes = false;
  Insn last;
  uint32_t at = 0;
  while (at + 2 <= size && !last.ends) {
    uint16_t i;
    std::memcpy(&i, code + at, 2);
    Insn d;
    if (i >= 0xE800) {  // a 32-bit instruction: BL, or MSR, MRS and the barriers
      uint16_t lo = 0;
      if (at + 4 <= size) std::memcpy(&lo, code + at + 2, 2);
      bool bl = (i & 0xF800) == 0xF000 && (lo & 0xD000) == 0xD000;
      d = bl ? Insn{4, 1, false, kBranch} : Insn{4, 0, false, false, kWrites};
      d.ends = bl;
      at += 4;
    } else {
      d = decode16(i);
      // Branches end a block; so do the instructions that trap or wait.
      d.ends = d.branch || (i >= 0xBE00 && i < 0xBF00) || i == 0xBF20 || i == 0xBF30 || (i >= 0xDE00 && i < 0xE000);
      at += 2;
    }
    ++c.instructions;
    c.cycles = static_cast<uint16_t>(c.cycles + d.cycles);
    c.stalls = static_cast<uint16_t>(c.stalls + d.stalls);
    writes |= d.writes;
    last = d;
  }
  c.size = at;
  c.fetch_words = static_cast<uint16_t>((at + 3) / 4);
  c.ends_conditional = last.conditional;
  c.quiet = !writes;
  return c;
}

}  // namespace sim
