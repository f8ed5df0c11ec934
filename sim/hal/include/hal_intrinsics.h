// The Cortex-M0 core intrinsics on the simulated board: calls into the
// simulated processor (interrupt mask, wait for interrupt, barriers).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void __disable_irq(void);
void __enable_irq(void);
void __NOP(void);
// Sleeps until an interrupt is pending; with SCB SCR SLEEPDEEP set, in STOP mode.
void __WFI(void);
void __DSB(void);
void __ISB(void);
void hal_wait_hint(void);

#ifdef __cplusplus
}
#endif
