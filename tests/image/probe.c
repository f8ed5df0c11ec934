/* A small program for the emulated Cortex-M0: TIM6 interrupts at 1 ms on
 * the 8 MHz HSI while the main loop checks that its registers and flags
 * survive every interrupt, then sleeps with WFI between interrupts.
 * PROBE selects a variant: 0 the above, 1 the fatal loop with interrupts
 * masked, 2 a read of unmapped memory, 3 waits for the tick count: through
 * a call, then counting its rounds in memory. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCC_APB1ENR REG(0x4002101CU)
#define TIM6_CR1 REG(0x40001000U)
#define TIM6_DIER REG(0x4000100CU)
#define TIM6_SR REG(0x40001010U)
#define TIM6_CNT REG(0x40001024U)
#define TIM6_PSC REG(0x40001028U)
#define TIM6_ARR REG(0x4000102CU)

extern uint32_t _sbss, _ebss, _estack;
volatile uint32_t ticks;
volatile uint32_t result;
volatile uint32_t corrupted;
volatile uint32_t spins;
volatile uint32_t ended_at[2]; /* TIM6's count as each wait ended */
volatile uint32_t entry_counts;

void reset_handler(void);
void tim6_handler(void);

__attribute__((section(".vectors"), used)) void *const vectors[16 + 32] = {
    [0] = &_estack, [1] = (void *)reset_handler, [16 + 17] = (void *)tim6_handler};

void tim6_handler(void) {
#if PROBE == 3
  entry_counts = entry_counts + TIM6_CNT; /* how late each tick's handler starts, in us */
#endif
  TIM6_SR = 0;
  ticks = ticks + 1;
  /* Clobber what an interrupted thread relies on. */
  __asm volatile(".syntax unified\n movs r0, #0\n movs r1, #0\n movs r2, #0\n movs r3, #0\n mov r12, r0\n cmp r0, #1" ::
                     : "r0", "r1", "r2", "r3", "r12", "cc");
}

static uint32_t check_registers(uint32_t rounds) {
  uint32_t bad = 0;
  __asm volatile(
      ".syntax unified\n movs r0, #1\n movs r1, #2\n movs r2, #3\n movs r3, #4\n mov r12, r3\n"
      "1: cmp r0, #1\n bne 2f\n cmp r1, #2\n bne 2f\n cmp r2, #3\n bne 2f\n cmp r3, #4\n bne 2f\n"
      "mov r4, r12\n cmp r4, #4\n bne 2f\n subs %[n], #1\n bne 1b\n b 3f\n"
      "2: movs %[bad], #1\n"
      "3:\n"
      : [n] "+l"(rounds), [bad] "+l"(bad)
      :
      : "r0", "r1", "r2", "r3", "r4", "r12", "cc");
  return bad;
}

__attribute__((noinline)) uint32_t tick_count(void) { return ticks; }

void reset_handler(void) {
  for (uint32_t *p = &_sbss; p < &_ebss; ++p) *p = 0;
#if PROBE == 1
  __asm volatile("cpsid i");
  for (;;) {
  }
#elif PROBE == 2
  result = REG(0x30000000U);
#endif
  RCC_APB1ENR = 1U << 4;
  TIM6_PSC = 7;   /* 8 MHz / 8 = 1 MHz */
  TIM6_ARR = 999; /* 1 ms */
  TIM6_DIER = 1;
  TIM6_CR1 = 1;
  corrupted = check_registers(20000);
#if PROBE == 3
  while (tick_count() < 60) {
  }
  ended_at[0] = TIM6_CNT;
  do /* the tick count is left in the register the count of rounds went through */
    spins = spins + 1;
  while (ticks < 80);
  ended_at[1] = TIM6_CNT;
#endif
  while (ticks < 50) __asm volatile("wfi");
  result = 0x600D;
  for (;;) __asm volatile("wfi");
}
