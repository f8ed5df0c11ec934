// Counters driven by a clock of the RCC: the general timers (TIM1, TIM6,
// TIM7, TIM14: counter, prescaler, auto-reload, update flag and interrupt)
// and the core's SysTick. The counter value is computed from virtual time
// when read; only the wrap is an event.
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
  WrapCounter(Scheduler& sched, std::function<void()> on_wrap) : sched_(sched), on_wrap_(std::move(on_wrap)) {}

  // Sets the rate (0 stops the count) and geometry, keeping the current count.
  void configure(uint64_t clock_hz, uint32_t divider, uint32_t modulus);
  uint32_t count() const;
  void set_count(uint32_t c);
  uint64_t wraps() const { return wraps_; }

 private:
  void schedule();

  Scheduler& sched_;
  std::function<void()> on_wrap_;
  uint64_t clock_hz_ = 0;
  uint32_t divider_ = 1;
  uint32_t modulus_ = 1;
  Nanos base_time_ = 0;
  uint32_t base_count_ = 0;
  uint64_t generation_ = 0;
  uint64_t wraps_ = 0;
};

class Timer : public Peripheral {
 public:
  Timer(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq);

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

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

class SysTick {
 public:
  SysTick(Scheduler& sched, Nvic& nvic, Rcc& rcc);

  void set_reload(uint32_t load);
  void set_control(uint32_t ctrl);
  uint32_t control() const { return ctrl_; }
  uint32_t reload() const { return load_; }
  uint64_t ticks() const { return counter_.wraps(); }

 private:
  void reconfigure();

  Nvic& nvic_;
  Rcc& rcc_;
  WrapCounter counter_;
  uint32_t ctrl_ = 0;
  uint32_t load_ = 0;
};

}  // namespace sim
