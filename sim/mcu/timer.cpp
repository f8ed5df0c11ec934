/*
 * Runs the timers and SysTick on a shared counter that derives its value from elapsed virtual time
 * instead of stepping. The counter keeps a base count and the time it was valid; reads work
 * forward from there, and one alarm marks the next wrap, moves the base and calls the owner. The
 * register models translate writes into a rate, divider and modulus, and turn wraps into flags and
 * interrupts. Both apply their settings again after an RCC clock change, and a rate of zero means
 * stopped.
 */
#include "timer.h"

#include <string>

#include "nvic.h"
#include "rcc.h"

namespace sim {

namespace {
// Nanoseconds for `cycles` clock cycles, rounded up.
Nanos cycles_to_ns(unsigned __int128 cycles, uint64_t hz) {
  // Within a few minutes of cycles (the usual case) 64 bits suffice.
  if (cycles <= (UINT64_MAX - hz) / 1'000'000'000u) {
    // Adding hz - 1 rounds up: one cycle at 48 MHz is 20.83 ns and gives 21, so an alarm does not
    // come before the clock edge.
    uint64_t c = static_cast<uint64_t>(cycles);
    return (c * 1'000'000'000u + hz - 1) / hz;
  }
  return static_cast<Nanos>((cycles * 1'000'000'000u + hz - 1) / hz);
}
}  // namespace

// The count is read at the old rate before any setting changes and becomes the new base; a partly
// elapsed tick is dropped. A count beyond a smaller modulus is reduced, so 150 with modulus 100
// goes on from 50.
void WrapCounter::configure(uint64_t clock_hz, uint32_t divider, uint32_t modulus) {
  uint32_t c = count();
  clock_hz_ = clock_hz;
  divider_ = divider ? divider : 1;
  modulus_ = modulus ? modulus : 1;
  base_count_ = c % modulus_;
  base_time_ = sched_.now();
  forget_window();
  if (clock_hz_) full_period_ = cycles_to_ns(static_cast<unsigned __int128>(modulus_) * divider_, clock_hz_);
  // A tick of a whole number of nanoseconds (a timer at 1 MHz from 48 MHz)
  // lets the count step from one value to the next without dividing.
  unsigned __int128 tick = static_cast<unsigned __int128>(divider_) * 1'000'000'000u;
  // Divider 48 at 48 MHz gives 1000 ns. Divider 1 leaves a remainder, and the 0 turns the shortcut
  // in settle_window() off.
  tick_ns_ = clock_hz_ && tick % clock_hz_ == 0 && tick / clock_hz_ < kNever ? static_cast<Nanos>(tick / clock_hz_) : 0;
  schedule();
}

uint64_t WrapCounter::cycles_since_base() const {
  uint64_t dt = sched_.now() - base_time_;
  // Within a period (the usual case) the product fits in 64 bits.
  uint64_t product;
  // At 48 MHz the product overflows after about 384 s without a new base; the wide path then gives
  // the same rounding.
  if (!__builtin_mul_overflow(dt, clock_hz_, &product)) return product / 1'000'000'000u;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(dt) * clock_hz_ / 1'000'000'000u);
}

void WrapCounter::settle_window() const {
  Nanos now = sched_.now();
  if (now >= window_start_ && now < window_end_) return;
  // The read falls in the tick right after the cached one, so the window moves on by one. A longer
  // gap or a forgotten window (end 0) needs the full calculation.
  if (tick_ns_ && window_end_ && now >= window_end_ && now - window_end_ < tick_ns_) {
    window_start_ = window_end_;
    window_end_ += tick_ns_;
    window_count_ = window_count_ + 1 == modulus_ ? 0 : window_count_ + 1;
    return;
  }
  // Both edges are worked out from the base, so rounding does not add up: at 48 MHz undivided,
  // ticks start at 0, 21, 42 and 63 ns.
  uint64_t ticks = cycles_since_base() / divider_;
  window_count_ = static_cast<uint32_t>((base_count_ + ticks) % modulus_);
  // Tick k starts at the first nanosecond by which k * divider input cycles have passed.
  window_start_ = base_time_ + cycles_to_ns(static_cast<unsigned __int128>(ticks) * divider_, clock_hz_);
  window_end_ = base_time_ + cycles_to_ns(static_cast<unsigned __int128>(ticks + 1) * divider_, clock_hz_);
}

uint32_t WrapCounter::count() const {
  if (clock_hz_ == 0) return base_count_;
  settle_window();
  return window_count_;
}

void WrapCounter::set_count(uint32_t c) {
  base_count_ = c % modulus_;
  base_time_ = sched_.now();
  forget_window();
  schedule();
}

// From 0 the wrap is a whole period away, which configure() has already worked out. From 40 with
// modulus 100, 60 ticks remain.
void WrapCounter::schedule() {
  if (clock_hz_ == 0) {
    wrap_.cancel();
    return;
  }
  if (base_count_ == 0) {
    wrap_.set(base_time_ + full_period_);
    return;
  }
  unsigned __int128 ticks = modulus_ - base_count_;
  wrap_.set(base_time_ + cycles_to_ns(ticks * divider_, clock_hz_));
}

// The new base and alarm are in place before the callback runs, so the owner finds the count at 0
// and may call configure() from it.
void WrapCounter::wrapped() {
  base_count_ = 0;
  base_time_ = sched_.now();
  forget_window();
  ++wraps_;
  schedule();
  on_wrap_();
}

Nanos WrapCounter::next_change() const {
  if (clock_hz_ == 0) return kNever;
  settle_window();
  return window_end_;
}

Timer::Timer(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq)
    : nvic_(nvic), rcc_(rcc), gate_(gate), irq_(irq), counter_(sched, [this] { update_event(); }) {
  steady_register_ = kCnt;
  rcc_.on_change([this] { reconfigure(); });
}

// Without CEN or the clock gate the count freezes where it is. The registers hold one less than
// they mean: PSC=47 and ARR=999 at 48 MHz wrap once a millisecond.
void Timer::reconfigure() {
  bool running = (cr1_ & kCr1Cen) && rcc_.gate(gate_);
  counter_.configure(running ? rcc_.timer_hz() : 0, psc_active_ + 1, arr_active_ + 1);
}

// Preloaded values take over at the wrap, when the count is 0, so the new period runs in full.
void Timer::update_event() {
  if (psc_active_ != psc_ || arr_active_ != arr_) {
    psc_active_ = psc_;
    arr_active_ = arr_;
    reconfigure();
  }
  sr_ |= kSrUif;
  ++updates_;
  update_irq();
}

void Timer::update_irq() { nvic_.set_line(irq_, (sr_ & kSrUif) && (dier_ & kDierUie)); }

uint32_t Timer::read(uint16_t offset) {
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2:
    case kSmcr:
    case kRcr: return 0;
    case kDier: return dier_;
    case kSr: return sr_;
    case kEgr: return 0;
    case kCnt: return counter_.count();
    case kPsc: return psc_;
    case kArr: return arr_;
    default:
      violationf("read of a register that is not modelled at offset %d", offset);
      return 0;
  }
}

void Timer::write(uint16_t offset, uint32_t value) {
  if (!rcc_.gate(gate_)) {
    violation("write with the timer's clock off; ignored");
    return;
  }
  switch (offset) {
    case kCr1:
      if (value & (kCr1Udis | kCr1Opm | kCr1Dir | kCr1Cms))
        violation("CR1: update disable, one-pulse and down/centre counting are not modelled");
      cr1_ = value & (kCr1Cen | kCr1Urs | kCr1Arpe | kCr1Ckd);
      reconfigure();
      break;
    case kCr2:
    case kSmcr:
    case kRcr:
    case kBdtr:
      // The reset state (no trigger output, internal clock, no repetition) is the one modelled.
      if (value) violation("trigger output, slave mode, repetition and break are not modelled");
      break;
    case kDier:
      if (value & ~kDierUie) violation("DIER: only the update interrupt is modelled");
      dier_ = value & kDierUie;
      update_irq();
      break;
    case kSr:  // status flags clear on writing 0
      // Bits written as 1 leave their flags alone, and no write can set a flag.
      sr_ &= value;
      update_irq();
      break;
    case kEgr:
      if (value & ~kEgrUg) violation("EGR: only the update generation is modelled");
      if (value & kEgrUg) {  // reload the prescaler and restart the count
        psc_active_ = psc_;
        arr_active_ = arr_;
        // Stops the counter while the new geometry and the zero count go in; reconfigure() then
        // restarts it if enabled. This path bypasses update_event(), so updates_ does not count
        // it.
        counter_.configure(0, psc_active_ + 1, arr_active_ + 1);
        counter_.set_count(0);
        if (!(cr1_ & kCr1Urs)) sr_ |= kSrUif;  // URS=0: UG also raises the flag
        reconfigure();
        update_irq();
      }
      break;
    case kCnt:
      counter_.set_count(value & kCounterMask);
      break;
    case kPsc:
      // Waits for the next wrap or UG whatever ARPE says, unlike ARR below.
      psc_ = value & kCounterMask;
      break;
    case kArr:
      arr_ = value & kCounterMask;
      if (!(cr1_ & kCr1Arpe)) {
        arr_active_ = arr_;
        reconfigure();
      }
      break;
    default:
      violationf("capture/compare and DMA registers are not modelled (offset %d)", offset);
      break;
  }
}

SysTick::SysTick(Scheduler& sched, Nvic& nvic, Rcc& rcc)
    : nvic_(nvic), rcc_(rcc), counter_(sched, [this] {
        // Set on each wrap, even with the interrupt disabled, so software can poll for it.
        ctrl_ |= kCtrlCountFlag;
        if (ctrl_ & kCtrlTickInt) nvic_.pend_systick();
      }) {
  rcc_.on_change([this] { reconfigure(); });
}

uint32_t SysTick::read(uint16_t offset) {
  switch (offset) {
    case kCtrl: {
      uint32_t v = ctrl_;
      ctrl_ &= ~kCtrlCountFlag;  // COUNTFLAG clears when read
      return v;
    }
    case kLoad: return load_;
    case kVal: {
      // The counter counts down from LOAD; the model's count runs up.
      uint32_t up = counter_.count();
      // With LOAD=999 an up-count of 1 reads 999 and one of 999 reads 1. The count 0 reads 0,
      // which makes a turn LOAD + 1 ticks long.
      return up == 0 ? 0 : load_ + 1 - up;
    }
    case kCalib: return kCalibValue;
    default:
      violationf("read of a register that is not modelled at offset %d", offset);
      return 0;
  }
}

void SysTick::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case kCtrl:
      if (value & ~(kCtrlEnable | kCtrlTickInt | kCtrlClkSource | kCtrlCountFlag))
        violation("CTRL bits that do not exist were written");
      // COUNTFLAG is carried over: a write to CTRL neither sets nor clears it.
      ctrl_ = (ctrl_ & kCtrlCountFlag) | (value & (kCtrlEnable | kCtrlTickInt | kCtrlClkSource));
      reconfigure();
      break;
    case kLoad:
      if (value & ~kReloadMask) violation("LOAD holds 24 bits");
      load_ = value & kReloadMask;
      break;  // takes effect at the next reload
    case kVal:
      // Any write clears the counter and COUNTFLAG; the count restarts from LOAD.
      ctrl_ &= ~kCtrlCountFlag;
      // Zeroing the count this way does not run the wrap callback, so no exception is pended and
      // COUNTFLAG stays clear.
      counter_.configure(0, 1, load_ + 1);
      counter_.set_count(0);
      reconfigure();
      break;
    case kCalib: violation("CALIB is read-only"); break;
    default: violationf("write to a register that is not modelled at offset %d", offset);
  }
}

void SysTick::reconfigure() {
  bool running = ctrl_ & kCtrlEnable;
  // CLKSOURCE=1: the processor clock; 0: HCLK/8.
  uint64_t hz = rcc_.hclk_hz() / ((ctrl_ & kCtrlClkSource) ? 1 : 8);
  counter_.configure(running ? hz : 0, 1, load_ + 1);
}

}  // namespace sim
