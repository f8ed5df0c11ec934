// Counters driven by a clock of the RCC: the timers as time bases (TIM1,
// TIM6, TIM7, TIM14: up-counter, prescaler, auto-reload with preload, update
// event, flag and interrupt) and the core's SysTick (CTRL with COUNTFLAG,
// LOAD, VAL, CALIB). The counter value is computed from virtual time when
// read; only the wrap is an event. Not modelled, recorded when set:
// capture/compare, one-pulse and down/centre counting, repetition, slave
// modes and trigger outputs, DMA requests.
#pragma once

#include <cstdint>
#include <functional>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Nvic;
class Rcc;
enum class Gate;

// Counts input clock cycles divided by `divider`, wrapping at `modulus`.
class WrapCounter {
 public:
  WrapCounter(Scheduler& sched, std::function<void()> on_wrap)
      : sched_(sched), on_wrap_(std::move(on_wrap)), wrap_(sched, [this] { wrapped(); }) {}

  // Sets the rate (0 stops the count) and geometry, keeping the current count.
  void configure(uint64_t clock_hz, uint32_t divider, uint32_t modulus);
  uint32_t count() const;
  void set_count(uint32_t c);
  uint64_t wraps() const { return wraps_; }
  // When the count next moves on (kNever when stopped).
  Nanos next_change() const;

 private:
  void schedule();
  void wrapped();
  uint64_t cycles_since_base() const;  // needs a running clock
  // The count's present value and the span of time it holds for, worked out
  // once per value: a loop polling the counter reads the same value many
  // times, and each working-out takes divisions.
  void settle_window() const;
  void forget_window() { window_end_ = 0; }

  Scheduler& sched_;
  std::function<void()> on_wrap_;
  Scheduler::Alarm wrap_;
  uint64_t clock_hz_ = 0;
  uint32_t divider_ = 1;
  uint32_t modulus_ = 1;
  Nanos base_time_ = 0;
  uint32_t base_count_ = 0;
  Nanos full_period_ = 0;  // a whole turn from 0 at the present rate
  uint64_t wraps_ = 0;
  mutable Nanos window_start_ = 0, window_end_ = 0;  // [start, end): the count is window_count_
  mutable uint32_t window_count_ = 0;
  Nanos tick_ns_ = 0;  // one count's length when a whole number of nanoseconds, else 0
};

class Timer : public Peripheral {
 public:
  // Register offsets (RM0360 timer register maps).
  static constexpr uint16_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14,
                            kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C,
                            kRcr = 0x30, kCcr1 = 0x34, kCcr4 = 0x40, kBdtr = 0x44, kDcr = 0x48, kDmar = 0x4C;
  static constexpr uint32_t kCr1Cen = 1u << 0, kCr1Udis = 1u << 1, kCr1Urs = 1u << 2, kCr1Opm = 1u << 3,
                            kCr1Dir = 1u << 4, kCr1Cms = 3u << 5, kCr1Arpe = 1u << 7, kCr1Ckd = 3u << 8;
  static constexpr uint32_t kDierUie = 1u << 0, kSrUif = 1u << 0, kEgrUg = 1u << 0;
  static constexpr uint32_t kCounterMask = 0xFFFF;

  Timer(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq);

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;
  uint64_t steady_until(uint16_t offset) const override { return offset == kCnt ? counter_.next_change() : 0; }

  uint64_t update_events() const { return updates_; }
  int irq() const { return irq_; }

 private:
  void reconfigure();
  void update_event();
  void update_irq();

  Nvic& nvic_;
  Rcc& rcc_;
  Gate gate_;
  int irq_;
  WrapCounter counter_;
  uint32_t cr1_ = 0, dier_ = 0, sr_ = 0;
  uint32_t psc_ = 0, arr_ = 0xFFFF;              // preload registers
  uint32_t psc_active_ = 0, arr_active_ = 0xFFFF; // shadow registers
  uint64_t updates_ = 0;
};

class SysTick : public Peripheral {
 public:
  // Offsets from 0xE000E010.
  static constexpr uint16_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
  static constexpr uint32_t kCtrlEnable = 1u << 0, kCtrlTickInt = 1u << 1, kCtrlClkSource = 1u << 2,
                            kCtrlCountFlag = 1u << 16;
  static constexpr uint32_t kReloadMask = 0x00FFFFFF;
  // TENMS for the 6 MHz reference (HCLK/8 at 48 MHz).
  static constexpr uint32_t kCalibValue = 6000;

  SysTick(Scheduler& sched, Nvic& nvic, Rcc& rcc);

  uint32_t control() const { return ctrl_; }
  uint32_t reload() const { return load_; }
  uint64_t ticks() const { return counter_.wraps(); }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  void reconfigure();

  Nvic& nvic_;
  Rcc& rcc_;
  WrapCounter counter_;
  uint32_t ctrl_ = 0;
  uint32_t load_ = 0;
};

}  // namespace sim
