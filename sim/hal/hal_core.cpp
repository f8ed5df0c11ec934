// Core, tick, interrupt controller, clock tree and power operations.
#include <algorithm>

#include "backend.h"

using sim::M;

uint32_t SystemCoreClock = 8000000;

namespace {
struct TickState {
  volatile uint32_t ticks = 0;
  uint32_t priority = 3;
};
TickState g_tick;

constexpr sim::Nanos kHseStartup = 2 * sim::kMs;
constexpr sim::Nanos kLseStartup = 250 * sim::kMs;
constexpr uint32_t kHseTimeoutMs = 100;
constexpr uint32_t kLseTimeoutMs = 5000;
constexpr uint32_t kPllTimeoutMs = 2;
}  // namespace

void sim::reset_hal_state() {
  g_tick = TickState{};
  SystemCoreClock = 8000000;
}

extern "C" {

void SystemInit(void) {}

void __disable_irq(void) { M().nvic.set_primask(true); }
void __enable_irq(void) {
  M().nvic.set_primask(false);
  M().take_interrupts();
}
void __NOP(void) { M().spend(1); }
void hal_wait_hint(void) { M().idle(); }

void NVIC_EnableIRQ(IRQn_Type irq) {
  M().spend(sim::Mcu::kRegisterAccessCycles);
  M().nvic.enable(irq);
}
void NVIC_DisableIRQ(IRQn_Type irq) {
  M().spend(sim::Mcu::kRegisterAccessCycles);
  M().nvic.disable(irq);
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t) {
  sim::hal_call();
  M().nvic.set_priority(IRQn, static_cast<uint8_t>(PreemptPriority));
}
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) { NVIC_EnableIRQ(IRQn); }
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) { NVIC_DisableIRQ(IRQn); }

__attribute__((weak)) void HAL_MspInit(void) {}

HAL_StatusTypeDef HAL_Init(void) {
  sim::hal_call();
  HAL_StatusTypeDef st = HAL_InitTick(3);
  HAL_MspInit();
  return st;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  sim::hal_call();
  uint32_t hclk = M().rcc.hclk_hz();
  if (TickPriority > 3 || hclk < 1000) return HAL_ERROR;
  M().systick.set_reload(hclk / 1000 - 1);
  M().systick.set_control(7);  // processor clock, interrupt, enable
  M().nvic.set_priority(sim::Nvic::kSysTick, static_cast<uint8_t>(TickPriority));
  g_tick.priority = TickPriority;
  return HAL_OK;
}

void HAL_IncTick(void) { g_tick.ticks = g_tick.ticks + 1; }

uint32_t HAL_GetTick(void) {
  M().spend(sim::Mcu::kRegisterAccessCycles);
  return g_tick.ticks;
}

void HAL_Delay(uint32_t Delay) {
  uint32_t start = HAL_GetTick();
  uint32_t wait = Delay < HAL_MAX_DELAY ? Delay + 1 : Delay;
  while (HAL_GetTick() - start < wait) M().idle();
}

void HAL_SuspendTick(void) {
  sim::hal_call();
  M().systick.set_control(M().systick.control() & ~2u);
}

void HAL_ResumeTick(void) {
  sim::hal_call();
  M().systick.set_control(M().systick.control() | 2u);
}

/* ---- Clocks -------------------------------------------------------------- */

void HAL_RCC_SetClockGate(HAL_ClockGate gate, uint32_t on) {
  M().spend(3 * sim::Mcu::kRegisterAccessCycles);
  M().rcc.set_gate(static_cast<sim::Gate>(gate), on != 0);
}

void HAL_RCC_LSEDriveConfig(uint32_t drive) {
  sim::hal_call();
  M().rcc.lse_drive = drive;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  sim::hal_call();
  if (!osc) return HAL_ERROR;
  auto& rcc = M().rcc;
  bool pll_is_sysclk = rcc.sysclk_src == sim::SysClkSource::Pll;

  if (osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) {
    bool want = osc->HSEState != RCC_HSE_OFF;
    if (!want && pll_is_sysclk && rcc.pll_from_hse) return HAL_ERROR;
    if (want && !rcc.hse_on) {
      if (!rcc.hse_crystal_fitted) {
        M().stall(kHseTimeoutMs * sim::kMs);
        return HAL_TIMEOUT;
      }
      M().stall(kHseStartup);
      rcc.hse_on = true;
    } else if (!want) {
      rcc.hse_on = false;
    }
  }
  if (osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) {
    if (osc->HSIState == RCC_HSI_OFF && rcc.sysclk_src == sim::SysClkSource::Hsi) return HAL_ERROR;
    rcc.hsi_on = osc->HSIState != RCC_HSI_OFF;
  }
  if (osc->OscillatorType & RCC_OSCILLATORTYPE_HSI14) rcc.hsi14_on = osc->HSI14State != RCC_HSI14_OFF;
  if (osc->OscillatorType & RCC_OSCILLATORTYPE_LSE) {
    bool want = osc->LSEState != RCC_LSE_OFF;
    if (!rcc.backup_access) return HAL_TIMEOUT;  // backup domain is write-protected
    if (want && !rcc.lse_on) {
      if (!rcc.lse_crystal_fitted) {
        M().stall(kLseTimeoutMs * sim::kMs);
        return HAL_TIMEOUT;
      }
      M().stall(kLseStartup);
      rcc.lse_on = true;
    } else if (!want) {
      rcc.lse_on = false;
    }
  }
  if (osc->PLL.PLLState != RCC_PLL_NONE) {
    bool from_hse = osc->PLL.PLLSource == RCC_PLLSOURCE_HSE;
    uint32_t mul = (osc->PLL.PLLMUL >> 18) + 2;
    uint32_t prediv = osc->PLL.PREDIV + 1;
    if (pll_is_sysclk) {
      // The PLL feeding the system clock cannot be reprogrammed.
      bool same = osc->PLL.PLLState == RCC_PLL_ON && from_hse == rcc.pll_from_hse && mul == rcc.pll_mul &&
                  prediv == rcc.pll_prediv;
      if (!same) return HAL_ERROR;
    } else if (osc->PLL.PLLState == RCC_PLL_ON) {
      if (from_hse && !rcc.hse_on) {
        M().stall(kPllTimeoutMs * sim::kMs);
        return HAL_TIMEOUT;
      }
      rcc.pll_from_hse = from_hse;
      rcc.pll_mul = mul;
      rcc.pll_prediv = prediv;
      rcc.pll_on = true;
      M().stall(200 * sim::kUs);
    } else {
      rcc.pll_on = false;
    }
  }
  rcc.changed();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
  sim::hal_call();
  if (!clk) return HAL_ERROR;
  auto& rcc = M().rcc;
  rcc.flash_latency = FLatency;
  if (clk->ClockType & RCC_CLOCKTYPE_HCLK) rcc.ahb_div = clk->AHBCLKDivider == RCC_SYSCLK_DIV2 ? 2 : 1;
  if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
    switch (clk->SYSCLKSource) {
      case RCC_SYSCLKSOURCE_PLLCLK:
        if (!rcc.pll_on) return HAL_ERROR;
        rcc.sysclk_src = sim::SysClkSource::Pll;
        break;
      case RCC_SYSCLKSOURCE_HSE:
        if (!rcc.hse_on) return HAL_ERROR;
        rcc.sysclk_src = sim::SysClkSource::Hse;
        break;
      default:
        rcc.sysclk_src = sim::SysClkSource::Hsi;
        break;
    }
  }
  if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) rcc.apb_div = clk->APB1CLKDivider == RCC_HCLK_DIV2 ? 2 : 1;
  // More than 24 MHz needs a flash wait state; reading with too few corrupts fetches.
  if (rcc.hclk_hz() > 24000000 && rcc.flash_latency == 0) return HAL_ERROR;
  rcc.changed();
  SystemCoreClock = rcc.hclk_hz();
  return HAL_InitTick(g_tick.priority);
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* p) {
  sim::hal_call();
  if (!p) return HAL_ERROR;
  auto& rcc = M().rcc;
  if (p->PeriphClockSelection & RCC_PERIPHCLK_RTC) {
    if (!rcc.backup_access) return HAL_TIMEOUT;
    rcc.rtc_src = (p->RTCClockSelection >> 8) & 3u;
  }
  if (p->PeriphClockSelection & RCC_PERIPHCLK_USART1) rcc.usart1_src = p->Usart1ClockSelection & 3u;
  if (p->PeriphClockSelection & RCC_PERIPHCLK_I2C1) rcc.i2c1_src = p->I2c1ClockSelection ? 1u : 0u;
  rcc.changed();
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) { return M().rcc.sysclk_hz(); }
uint32_t HAL_RCC_GetHCLKFreq(void) { return M().rcc.hclk_hz(); }
uint32_t HAL_RCC_GetPCLK1Freq(void) { return M().rcc.pclk_hz(); }

/* ---- Power ----------------------------------------------------------------- */

void HAL_PWR_EnableBkUpAccess(void) {
  sim::hal_call();
  M().rcc.backup_access = true;
}

void HAL_PWR_DisableBkUpAccess(void) {
  sim::hal_call();
  M().rcc.backup_access = false;
}

void HAL_PWR_EnterSTOPMode(uint32_t, uint8_t) {
  sim::hal_call();
  M().enter_stop_mode();
}

}  // extern "C"
