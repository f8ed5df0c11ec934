// The Cortex-M0 core intrinsics on the chip: single instructions.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((always_inline)) static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
__attribute__((always_inline)) static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
__attribute__((always_inline)) static inline void __NOP(void) { __asm volatile("nop"); }
__attribute__((always_inline)) static inline void __WFI(void) { __asm volatile("wfi" ::: "memory"); }
__attribute__((always_inline)) static inline void __DSB(void) { __asm volatile("dsb 0xF" ::: "memory"); }
__attribute__((always_inline)) static inline void __ISB(void) { __asm volatile("isb 0xF" ::: "memory"); }
// Nothing to skip on the chip: the busy wait simply polls again.
__attribute__((always_inline)) static inline void hal_wait_hint(void) {}

#ifdef __cplusplus
}
#endif
