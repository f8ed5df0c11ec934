#include "timer.h"

#include "nvic.h"
#include "rcc.h"

namespace sim {

namespace {
// Nanoseconds for `cycles` clock cycles, rounded up.
Nanos cycles_to_ns(unsigned __int128 cycles, uint64_t hz) {
  return static_cast<Nanos>((cycles * 1'000'000'000u + hz - 1) / hz);
}
}  // namespace

void WrapCounter::configure(uint64_t clock_hz, uint32_t divider, uint32_t modulus) {
  uint32_t c = count();
  clock_hz_ = clock_hz;
  divider_ = divider ? divider : 1;
  modulus_ = modulus ? modulus : 1;
  base_count_ = c % modulus_;
  base_time_ = sched_.now();
  schedule();
}

uint32_t WrapCounter::count() const {
  if (clock_hz_ == 0) return base_count_;
  unsigned __int128 cycles = static_cast<unsigned __int128>(sched_.now() - base_time_) * clock_hz_ / 1'000'000'000u;
  return static_cast<uint32_t>((base_count_ + cycles / divider_) % modulus_);
}

void WrapCounter::set_count(uint32_t c) {
  base_count_ = c % modulus_;
  base_time_ = sched_.now();
  schedule();
}

void WrapCounter::schedule() {
  uint64_t gen = ++generation_;
  if (clock_hz_ == 0) return;
  unsigned __int128 ticks = modulus_ - base_count_;
  Nanos when = base_time_ + cycles_to_ns(ticks * divider_, clock_hz_);
  sched_.at(when, [this, gen] {
    if (gen != generation_) return;
    base_count_ = 0;
    base_time_ = sched_.now();
    ++wraps_;
    schedule();
    on_wrap_();
  });
}

Timer::Timer(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq)
    : nvic_(nvic), rcc_(rcc), gate_(gate), irq_(irq), counter_(sched, [this] { update_event(); }) {
  rcc_.on_change([this] { reconfigure(); });
}

void Timer::reconfigure() {
  bool running = (cr1_ & 1u) && rcc_.gate(gate_);
  counter_.configure(running ? rcc_.timer_hz() : 0, psc_active_ + 1, arr_active_ + 1);
}

void Timer::update_event() {
  if (psc_active_ != psc_ || arr_active_ != arr_) {
    psc_active_ = psc_;
    arr_active_ = arr_;
    reconfigure();
  }
  sr_ |= 1u;
  ++updates_;
  update_irq();
}

void Timer::update_irq() { nvic_.set_line(irq_, (sr_ & 1u) && (dier_ & 1u)); }

uint32_t Timer::read(uint16_t offset) {
  switch (offset) {
    case 0x00: return cr1_;
    case 0x0C: return dier_;
    case 0x10: return sr_;
    case 0x24: return counter_.count();
    case 0x28: return psc_;
    case 0x2C: return arr_;
    default: return 0;
  }
}

void Timer::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case 0x00:
      cr1_ = value & 0x3FFu;
      reconfigure();
      break;
    case 0x0C:
      dier_ = value;
      update_irq();
      break;
    case 0x10:  // status flags clear on writing 0
      sr_ &= value;
      update_irq();
      break;
    case 0x14:
      if (value & 1u) {  // UG: reload the prescaler and restart the count
        psc_active_ = psc_;
        arr_active_ = arr_;
        counter_.configure(0, psc_active_ + 1, arr_active_ + 1);
        counter_.set_count(0);
        if (!(cr1_ & (1u << 2))) sr_ |= 1u;  // URS=0: UG also raises the flag
        reconfigure();
        update_irq();
      }
      break;
    case 0x24:
      counter_.set_count(value & 0xFFFFu);
      break;
    case 0x28:
      psc_ = value & 0xFFFFu;
      break;
    case 0x2C:
      arr_ = value & 0xFFFFu;
      if (!(cr1_ & (1u << 7))) {
        arr_active_ = arr_;
        reconfigure();
      }
      break;
    default:
      break;
  }
}

SysTick::SysTick(Scheduler& sched, Nvic& nvic, Rcc& rcc)
    : nvic_(nvic), rcc_(rcc), counter_(sched, [this] {
        ctrl_ |= 1u << 16;
        if (ctrl_ & 2u) nvic_.pend_systick();
      }) {
  rcc_.on_change([this] { reconfigure(); });
}

void SysTick::set_reload(uint32_t load) {
  load_ = load & 0xFFFFFFu;
  reconfigure();
}

void SysTick::set_control(uint32_t ctrl) {
  ctrl_ = (ctrl_ & (1u << 16)) | (ctrl & 7u);
  reconfigure();
}

void SysTick::reconfigure() {
  bool running = ctrl_ & 1u;
  // CLKSOURCE=1: the processor clock; 0: HCLK/8.
  uint64_t hz = rcc_.hclk_hz() / ((ctrl_ & 4u) ? 1 : 8);
  counter_.configure(running ? hz : 0, 1, load_ + 1);
}

}  // namespace sim
