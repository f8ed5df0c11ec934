// What a straight run of ARMv6-M Thumb code costs on a Cortex-M0, worked
// out once per translated block from its instructions.
//
// Cycle counts from ARM's Cortex-M0 Technical Reference Manual (DDI 0432C),
// table 3-1 "Cortex-M0 instruction summary", for zero-wait-state memory:
// data operations 1; MOV/ADD to PC 3; loads and stores 2; LDM, STM, PUSH,
// POP 1+N (POP with PC 4+N); B 3; B<cond> 3 taken, 1 not; BL 4; BX, BLX 3;
// MSR, MRS, DSB, DMB, ISB 4; WFI, WFE 2; CPS, NOP, SEV, YIELD 1. MULS is
// charged 1: the table's "1 or 32" depends on the multiplier the chip maker
// built in, taken here as the fast one (not confirmed for this chip).
//
// Flash wait states: RM0360 (STM32F030/070 reference manual), the flash chapter's
// "Read access latency": one wait state when SYSCLK is above 24 MHz, as at
// 48 MHz. With the prefetch buffer on, sequential fetches are served ahead
// and the wait state shows where the fetch is not sequential: the refill
// after a taken branch and a literal-pool load (counted in stalls). With it
// off, every 32-bit fetch waits (fetch_words).
#pragma once

#include <cstdint>

namespace sim {

// A block here runs from its start to the first instruction that branches,
// traps or waits (or to the end of the bytes given), wherever the emulator
// cuts its own translations: the charge, and the places interrupts are
// taken, stay the same when hooks make the emulator cut them finer.
struct BlockCost {
  uint32_t size = 0;           // bytes
  uint16_t instructions = 0;
  uint16_t cycles = 0;         // zero wait states; a conditional branch at the end counted as not taken
  uint16_t stalls = 0;         // cycles more per flash wait state with the prefetch buffer on
  uint16_t fetch_words = 0;    // 32-bit fetches, each a wait with the prefetch buffer off
  bool ends_conditional = false;
  // Changes nothing but core registers and flags (branches, calls and
  // returns included): no store, no PRIMASK or special register, no trap or wait.
  bool quiet = false;
};

// A taken conditional branch: two more cycles, and the refill's wait.
constexpr uint16_t kTakenBranchExtra = 2;

// `code` holds up to `size` bytes of code.
BlockCost thumb_block_cost(const uint8_t* code, uint32_t size);

}  // namespace sim
