/* A small chip image for the image report's test: a vector table with a
   SysTick and one peripheral handler, a deep frame under main, and, by
   VARIANT, an indirect call or a recursion the report does not know, or a
   frame larger than the stack reservation. */
#include <stdint.h>

extern uint32_t _estack[];
void Reset_Handler(void);
void Default_Handler(void) { for (;;) { } }
void SysTick_Handler(void);
void USART1_IRQHandler(void);

__attribute__((section(".isr_vector"), used)) const void* const vectors[48] = {
    _estack, (const void*)Reset_Handler, [15] = (const void*)SysTick_Handler,
    [16 + 27] = (const void*)USART1_IRQHandler};

volatile uint8_t sink;

__attribute__((noinline)) void deep(void) {
  volatile uint8_t buffer[400];
  for (int i = 0; i < 400; ++i) buffer[i] = (uint8_t)i;
  sink = buffer[sink];
}

#if VARIANT == 1
void (*volatile hook)(void) = deep;
#endif

#if VARIANT == 2
__attribute__((noinline)) int walk(int n) {
  volatile uint8_t frame[16];
  frame[n & 15] = (uint8_t)n;
  if (n > 0) frame[0] = (uint8_t)walk(n - 1);
  return frame[n & 15] + frame[0];
}
#endif

#if VARIANT == 3
__attribute__((noinline)) void deeper(void) {
  volatile uint8_t buffer[2000];
  for (int i = 0; i < 2000; ++i) buffer[i] = (uint8_t)i;
  sink = buffer[sink];
}
#endif

int main(void) {
  deep();
#if VARIANT == 3
  deeper();
#endif
#if VARIANT == 1
  hook();
#endif
#if VARIANT == 2
  sink = (uint8_t)walk(sink);
#endif
  for (;;) { }
}

void Reset_Handler(void) { main(); }
void SysTick_Handler(void) { ++sink; }
void USART1_IRQHandler(void) {
  volatile uint8_t frame[64];
  frame[sink & 63] = 1;
  sink = frame[0];
}
