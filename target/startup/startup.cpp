// Reset and the vector table of the STM32F070RB: initialised data copied
// from flash, the rest of the static data zeroed, constructors run, then
// main. Every vector without a handler of the firmware's own stops the
// processor in Default_Handler.
#include <stdint.h>

#include "hal_vectors.h"

extern "C" {
// From the linker script.
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _estack[];

int main();
void __libc_init_array();

[[noreturn]] void Reset_Handler();
void Default_Handler();
[[noreturn]] void reset_continue();

#define WEAK_DEFAULT(irq, handler) void handler() __attribute__((weak, alias("Default_Handler")));
HAL_VECTORS(WEAK_DEFAULT)
#undef WEAK_DEFAULT
}

// The stack pointer comes from vector 0 on a reset, but not when a boot
// loader or debugger jumps here, so it is set again before anything uses it.
extern "C" __attribute__((naked)) void Reset_Handler() {
  __asm volatile(
      "ldr r0, =_estack\n"
      "mov sp, r0\n"
      "bl reset_continue\n");
}

extern "C" void reset_continue() {
  SystemInit();
  const uint32_t* from = _sidata;
  for (uint32_t* to = _sdata; to < _edata;) *to++ = *from++;
  for (uint32_t* p = _sbss; p < _ebss;) *p++ = 0;
  __libc_init_array();
  main();
  // main never returns; if it did, stop as for an unexpected interrupt.
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
  }
}

// An interrupt nobody expected: stop with interrupts masked, so a debugger
// finds the processor here with the vector number in IPSR.
extern "C" void Default_Handler() {
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
  }
}

namespace {

using Handler = void (*)();

constexpr int kExceptions = 16;  // vector 0 is the stack pointer, 1 the reset
constexpr int kInterrupts = 32;
constexpr int kVectors = kExceptions + kInterrupts;

struct VectorTable {
  const void* initial_stack;
  Handler vector[kVectors - 1];  // vectors 1 .. 47
};

constexpr int position(int irq) { return kExceptions + irq; }

constexpr bool positions_valid() {
  bool used[kVectors] = {};
#define CHECK(irq, handler)                                                      \
  if (position(irq) < 2 || position(irq) >= kVectors || used[position(irq)]) return false; \
  used[position(irq)] = true;
  HAL_VECTORS(CHECK)
#undef CHECK
  return true;
}
static_assert(positions_valid(), "every handler needs a vector of its own");

constexpr VectorTable make_table() {
  VectorTable t{_estack, {}};
  for (Handler& h : t.vector) h = Default_Handler;
  t.vector[0] = Reset_Handler;
#define PLACE(irq, handler) t.vector[position(irq) - 1] = handler;
  HAL_VECTORS(PLACE)
#undef PLACE
  return t;
}

}  // namespace

extern "C" __attribute__((section(".isr_vector"), used)) constinit const VectorTable g_vector_table = make_table();
