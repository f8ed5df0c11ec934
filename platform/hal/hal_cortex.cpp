// The system tick, the interrupt controller and the start of the HAL, over
// the Cortex-M0 system control space (SysTick, NVIC, SCB registers).
#include "hal_internal.h"

uint32_t SystemCoreClock = 8000000;  // the HSI after reset

namespace {

constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kDefaultTickPriority = 3;
volatile uint32_t g_tick = 0;
uint32_t g_tick_priority = (1U << NVIC_PRIO_BITS);  // not yet set

// Priority fields hold their value in the top bits of each byte.
constexpr uint32_t kPriorityShift = 8U - NVIC_PRIO_BITS;
constexpr uint32_t kPriorityMask = (1U << NVIC_PRIO_BITS) - 1U;
constexpr int kSysTickShprIndex = 1;  // SHPR3 holds SysTick (exception 15) in its top byte
constexpr uint32_t kSysTickShprShift = 24;

void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  uint32_t field = (priority & kPriorityMask) << kPriorityShift;
  if (irq < 0) {
    if (irq != SysTick_IRQn && irq != PendSV_IRQn && irq != SVC_IRQn) return;
    // SVCall sits in SHPR2's top byte; PendSV and SysTick in SHPR3's two top bytes.
    int index = irq == SVC_IRQn ? 0 : kSysTickShprIndex;
    uint32_t shift = irq == PendSV_IRQn ? 16 : kSysTickShprShift;
    SCB->SHPR[index] = (READ_REG(SCB->SHPR[index]) & ~(0xFFU << shift)) | (field << shift);
    return;
  }
  uint32_t shift = (static_cast<uint32_t>(irq) & 3U) * 8U;
  HAL_REG& ipr = NVIC->IPR[static_cast<uint32_t>(irq) >> 2];
  ipr = (READ_REG(ipr) & ~(0xFFU << shift)) | (field << shift);
}

}  // namespace

extern "C" {

void SystemInit(void) {}

void NVIC_EnableIRQ(IRQn_Type irq) {
  if (irq >= 0) NVIC->ISER = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
}

void NVIC_DisableIRQ(IRQn_Type irq) {
  if (irq < 0) return;
  NVIC->ICER = 1U << (static_cast<uint32_t>(irq) & 0x1FU);
  __DSB();
  __ISB();
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  (void)SubPriority;  // the Cortex-M0 has no sub-priorities
  NVIC_SetPriority(IRQn, PreemptPriority);
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) { NVIC_EnableIRQ(IRQn); }
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) { NVIC_DisableIRQ(IRQn); }

__attribute__((weak)) void HAL_MspInit(void) {}

HAL_StatusTypeDef HAL_Init(void) {
  FLASH->ACR = READ_REG(FLASH->ACR) | FLASH_ACR_PRFTBE;
  HAL_StatusTypeDef status = HAL_InitTick(kDefaultTickPriority);
  HAL_MspInit();
  return status;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (TickPriority > kPriorityMask) return HAL_ERROR;
  uint32_t reload = SystemCoreClock / kTickHz;
  if (reload == 0 || reload - 1U > SysTick_LOAD_RELOAD) return HAL_ERROR;
  SYSTICK->LOAD = reload - 1U;
  NVIC_SetPriority(SysTick_IRQn, TickPriority);
  SYSTICK->VAL = 0;
  SYSTICK->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  g_tick_priority = TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) { g_tick = g_tick + 1; }

uint32_t HAL_GetTick(void) { return g_tick; }

uint32_t hal_tick_priority(void) {
  return g_tick_priority <= kPriorityMask ? g_tick_priority : kDefaultTickPriority;
}

void HAL_Delay(uint32_t Delay) {
  uint32_t start = HAL_GetTick();
  // One tick more than asked, so the wait is at least Delay whole milliseconds.
  uint32_t wait = Delay < HAL_MAX_DELAY ? Delay + 1U : Delay;
  while (HAL_GetTick() - start < wait) hal_wait_hint();
}

void HAL_SuspendTick(void) { SYSTICK->CTRL = READ_REG(SYSTICK->CTRL) & ~SysTick_CTRL_TICKINT; }

void HAL_ResumeTick(void) { SYSTICK->CTRL = READ_REG(SYSTICK->CTRL) | SysTick_CTRL_TICKINT; }

}  // extern "C"
