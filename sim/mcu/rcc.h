// Reset and clock control, register-level.
// Modelled: the HSI, HSE, PLL, HSI14, LSI and LSE oscillators with their ON
// bits, ready flags and start-up (lock) times; the clock switch (SW/SWS,
// which follows SW once the chosen source is ready); the AHB and APB
// dividers; PLL source, multiplier and PREDIV (locked while the PLL runs);
// the USART1 and I2C1 kernel clock selections; the peripheral clock gates;
// the backup domain (BDCR: LSE with its drive, RTC clock selection once per
// backup domain, RTCEN, BDRST), writable only with PWR DBP set; STOP mode,
// which halts every clock but the LSE and wakes on the HSI.
// Not modelled, recorded when used: the clock security system, MCO, the
// clock interrupts (CIR), peripheral resets through the RSTR registers.
// Timers, UARTs and SysTick derive their rates from here, so a board left on
// the 8 MHz HSI after STOP mode really runs six times slower.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Pwr;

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
  static constexpr uint32_t kLsiHz = 40'000;
  static constexpr uint32_t kPllMaxHz = 48'000'000;

  // Start-up and lock times from the data sheet.
  static constexpr Nanos kHsiStartup = 2 * kUs;
  static constexpr Nanos kHsi14Startup = 2 * kUs;
  static constexpr Nanos kHseStartup = 2 * kMs;
  static constexpr Nanos kPllLock = 200 * kUs;
  static constexpr Nanos kLsiStartup = 85 * kUs;
  static constexpr Nanos kLseStartup = 250 * kMs;

  // Register offsets (RM0360 RCC register map).
  static constexpr uint16_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C, kApb1Rstr = 0x10,
                            kAhbEnr = 0x14, kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20, kCsr = 0x24,
                            kAhbRstr = 0x28, kCfgr2 = 0x2C, kCfgr3 = 0x30, kCr2 = 0x34;

  Rcc(Scheduler& sched, const Pwr& pwr);

  // Board facts.
  uint32_t hse_crystal_hz = 8'000'000;
  bool hse_crystal_fitted = true;
  bool lse_crystal_fitted = true;

  // Rates are worked out when the clock tree changes (every change ends in
  // changed()) and read from there: the processor asks for HCLK on every
  // register access.
  SysClkSource sysclk_source() const;
  uint32_t sysclk_hz() const { return rates_.sysclk; }
  uint32_t hclk_hz() const { return rates_.hclk; }
  uint32_t pclk_hz() const { return rates_.pclk; }
  uint32_t timer_hz() const { return rates_.timer; }
  uint32_t usart1_hz() const { return rates_.usart1; }
  uint32_t i2c1_hz() const { return rates_.i2c1; }
  uint32_t hsi14_hz() const { return rates_.hsi14; }
  bool lse_running() const { return ready(lse_); }
  bool rtc_running() const;
  bool stopped() const { return stopped_; }

  bool gate(Gate g) const { return gates_ & (1u << static_cast<unsigned>(g)); }

  // Called after anything that changes a derived clock rate or gate.
  void on_change(std::function<void()> fn) { listeners_.push_back(std::move(fn)); }
  // A backup-domain reset (BDRST) also resets the RTC.
  void on_backup_reset(std::function<void()> fn) { backup_reset_listeners_.push_back(std::move(fn)); }

  // STOP mode entry and the wake-up state of the clock tree.
  void enter_stop();
  void wake_from_stop();

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  struct Oscillator {
    bool on = false;
    Nanos ready_at = kNever;  // kNever: no clock will come
  };
  bool ready(const Oscillator& o) const { return o.on && sched_.now() >= o.ready_at; }
  void start(Oscillator& o, bool on, bool clock_present, Nanos startup);
  bool apb_divided() const;
  uint32_t pll_hz() const;
  bool source_ready(uint32_t sw) const;
  void write_cr(uint32_t value);
  void write_cfgr(uint32_t value);
  void write_bdcr(uint32_t value);
  void write_enable(uint32_t& reg, uint32_t value, uint32_t modelled, const char* name);
  void settle();
  void changed();
  struct Rates {
    uint32_t sysclk = kHsiHz, hclk = kHsiHz, pclk = kHsiHz, timer = kHsiHz, usart1 = kHsiHz, i2c1 = kHsiHz,
             hsi14 = 0;
  };
  Rates compute_rates() const;

  Scheduler& sched_;
  const Pwr& pwr_;
  Oscillator hsi_, hse_, pll_, hsi14_, lsi_, lse_;
  uint32_t cr_trim_ = 0x80;  // HSITRIM = 16
  bool bypass_hse_ = false;
  uint32_t cfgr_ = 0;        // SWS kept apart
  uint32_t sws_ = 0;
  uint32_t cfgr2_ = 0, cfgr3_ = 0, cr2_ = 0x80;  // HSI14TRIM = 16
  uint32_t ahbenr_ = 0x14, apb2enr_ = 0, apb1enr_ = 0;
  uint32_t bdcr_ = 0x18;  // LSEDRV high after a backup-domain reset
  uint32_t csr_ = 0x0C000000;  // power-on and pin reset flags
  bool stopped_ = false;
  Rates rates_;
  uint32_t gates_ = 0;  // bit per Gate
  uint32_t compute_gates() const;
  uint64_t snapshot_ = 0;
  std::vector<std::function<void()>> listeners_;
  std::vector<std::function<void()>> backup_reset_listeners_;
};

}  // namespace sim
