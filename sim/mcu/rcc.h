// Reset and clock control: oscillators, PLL, bus dividers, kernel clock
// selections and clock gates. Timers, UARTs and SysTick derive their rates
// from here, so a board left on the 8 MHz HSI after STOP mode really runs
// six times slower.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"

namespace sim {

enum class SysClkSource { Hsi, Hse, Pll };
enum class Gate {
  GpioA, GpioB, GpioC, GpioD, GpioF, Dma1, Syscfg, Pwr, Adc1, Tim1, Tim6, Tim7, Tim14,
  Usart1, Usart2, I2c1, I2c2, Spi1, Spi2, Rtc, Count
};

class Rcc : public Peripheral {
 public:
  static constexpr uint32_t kHsiHz = 8'000'000;
  static constexpr uint32_t kHsi14Hz = 14'000'000;
  static constexpr uint32_t kLseHz = 32'768;

  // Board facts.
  uint32_t hse_crystal_hz = 8'000'000;
  bool hse_crystal_fitted = true;
  bool lse_crystal_fitted = true;

  bool hsi_on = true, hse_on = false, pll_on = false, lse_on = false, hsi14_on = false;
  uint32_t pll_mul = 2, pll_prediv = 1;
  bool pll_from_hse = false;
  SysClkSource sysclk_src = SysClkSource::Hsi;
  uint32_t ahb_div = 1, apb_div = 1;
  uint32_t flash_latency = 0;
  uint32_t usart1_src = 0;  // 0 PCLK, 1 SYSCLK, 2 LSE, 3 HSI
  uint32_t i2c1_src = 0;    // 0 HSI, 1 SYSCLK
  uint32_t rtc_src = 0;     // 0 none, 1 LSE, 2 LSI, 3 HSE/32
  uint32_t lse_drive = 0;
  bool backup_access = false;
  bool stopped = false;     // STOP mode: every clock but the LSE halts

  uint32_t sysclk_hz() const;
  uint32_t hclk_hz() const { return stopped ? 0 : sysclk_hz() / ahb_div; }
  uint32_t pclk_hz() const { return hclk_hz() / apb_div; }
  uint32_t timer_hz() const { return apb_div == 1 ? pclk_hz() : 2 * pclk_hz(); }
  uint32_t usart1_hz() const;
  uint32_t i2c1_hz() const { return stopped ? 0 : (i2c1_src == 0 ? kHsiHz : sysclk_hz()); }
  bool rtc_running() const { return rtc_src == 1 && lse_on && gate(Gate::Rtc); }

  bool gate(Gate g) const { return gates_ & (1u << static_cast<unsigned>(g)); }
  void set_gate(Gate g, bool on);

  // Called after anything that changes a derived clock rate.
  void changed();
  void on_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }

  // STOP mode entry and the wake-up state of the clock tree.
  void enter_stop();
  void wake_from_stop();

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  uint32_t gates_ = 0;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace sim
