#include "mcu.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "irq_numbers.h"

namespace sim {

void install_default_vectors(Mcu& mcu);  // vectors.cpp

const char* to_string(StopReason r) {
  switch (r) {
    case StopReason::None: return "none";
    case StopReason::Limit: return "limit reached";
    case StopReason::Returned: return "returned";
    case StopReason::FatalStop: return "fatal stop";
    case StopReason::Deadlock: return "deadlock";
    case StopReason::Unhandled: return "unhandled interrupt";
  }
  return "?";
}

Mcu::Mcu()
    : tim1(sched, nvic, rcc, Gate::Tim1, irq::kTim1BrkUpTrgCom),
      tim6(sched, nvic, rcc, Gate::Tim6, irq::kTim6),
      tim7(sched, nvic, rcc, Gate::Tim7, irq::kTim7),
      tim14(sched, nvic, rcc, Gate::Tim14, irq::kTim14),
      systick(sched, nvic, rcc),
      usart1(sched, nvic, rcc, Gate::Usart1, irq::kUsart1, [this] { return rcc.usart1_hz(); }),
      usart2(sched, nvic, rcc, Gate::Usart2, irq::kUsart2, [this] { return rcc.pclk_hz(); }),
      i2c1(sched, nvic, rcc, Gate::I2c1, irq::kI2c1, [this] { return rcc.i2c1_hz(); }),
      i2c2(sched, nvic, rcc, Gate::I2c2, irq::kI2c2, [this] { return rcc.pclk_hz(); }),
      spi1(sched, nvic, rcc, Gate::Spi1, irq::kSpi1, [this] { return rcc.pclk_hz(); }),
      spi2(sched, nvic, rcc, Gate::Spi2, irq::kSpi2, [this] { return rcc.pclk_hz(); }),
      dma1(rcc, Gate::Dma1),
      rtc(sched, rcc, pwr, exti) {
  if (current_) throw std::logic_error("only one simulated microcontroller at a time");
  current_ = this;
  gpioa.reset(0x28000000u);  // PA13/PA14 start as the debug port
  gpioa.clocked_by(rcc, Gate::GpioA);
  gpiob.clocked_by(rcc, Gate::GpioB);
  gpioc.clocked_by(rcc, Gate::GpioC);
  gpiod.clocked_by(rcc, Gate::GpioD);
  gpiof.clocked_by(rcc, Gate::GpioF);
  pwr.attach(rcc);
  rcc.on_change([this] { costs_hz_ = kStaleCosts; });
  rcc.on_change([this] { rtc.clock_changed(); });
  rcc.on_change([this] { flash.check_latency(); });
  rcc.on_backup_reset([this] { rtc.backup_reset(); });
  // RM0360 memory map, read independently of the HAL's list; blocks the
  // board's firmware never uses are left unmapped on purpose.
  map(0x48000000, 0x400, &gpioa, "GPIOA");
  map(0x48000400, 0x400, &gpiob, "GPIOB");
  map(0x48000800, 0x400, &gpioc, "GPIOC");
  map(0x48000C00, 0x400, &gpiod, "GPIOD");
  map(0x48001400, 0x400, &gpiof, "GPIOF");
  map(0x40012C00, 0x400, &tim1, "TIM1");
  map(0x40001000, 0x400, &tim6, "TIM6");
  map(0x40001400, 0x400, &tim7, "TIM7");
  map(0x40002000, 0x400, &tim14, "TIM14");
  map(0x40013800, 0x400, &usart1, "USART1");
  map(0x40004400, 0x400, &usart2, "USART2");
  map(0x40005400, 0x400, &i2c1, "I2C1");
  map(0x40005800, 0x400, &i2c2, "I2C2");
  map(0x40013000, 0x400, &spi1, "SPI1");
  map(0x40003800, 0x400, &spi2, "SPI2");
  map(0x40020000, 0x400, &dma1, "DMA1");
  map(0x40012400, 0x400, &adc, "ADC");
  map(0x40002800, 0x400, &rtc, "RTC");
  map(0x40021000, 0x400, &rcc, "RCC");
  map(0x40010400, 0x400, &exti, "EXTI");
  map(0x40010000, 0x400, &syscfg, "SYSCFG");
  map(0x40007000, 0x400, &pwr, "PWR");
  map(0x40022000, 0x400, &flash, "FLASH");
  // The Cortex-M0 system control space.
  map(0xE000E010, 0x10, &systick, "SysTick");
  map(0xE000E100, 0x320, &nvic, "NVIC");
  map(0xE000ED00, 0x40, &scb, "SCB");
  install_default_vectors(*this);
}

Mcu* Mcu::current_ = nullptr;

Mcu::~Mcu() { current_ = nullptr; }

void Mcu::no_board() {
  std::fputs("simulator: firmware ran with no simulated board\n", stderr);
  std::abort();
}

GpioPort& Mcu::port(char name) {
  switch (name) {
    case 'A': return gpioa;
    case 'B': return gpiob;
    case 'C': return gpioc;
    case 'D': return gpiod;
    default: return gpiof;
  }
}

void Mcu::map(uint32_t base, uint32_t size, Peripheral* p, const char* name) {
  auto at = std::lower_bound(memory_map_.begin(), memory_map_.end(), base,
                             [](const Mapping& m, uint32_t b) { return m.base < b; });
  if ((at != memory_map_.end() && at->base < base + size) ||
      (at != memory_map_.begin() && std::prev(at)->base + std::prev(at)->size > base))
    throw std::logic_error(std::string("register block ") + name + " overlaps another");
  memory_map_.insert(at, Mapping{base, size, p, name});
  decode_cache_.fill(DecodeSlot{});
  p->set_violation_sink([this, name](std::string what) { bus_violation(std::string(name) + ": " + what); });
}

const Mcu::DecodeSlot* Mcu::decode_slow(uint32_t address) {
  auto after = std::upper_bound(memory_map_.begin(), memory_map_.end(), address,
                                [](uint32_t a, const Mapping& m) { return a < m.base; });
  if (after == memory_map_.begin()) return nullptr;
  const Mapping& m = *std::prev(after);
  if (address - m.base >= m.size) return nullptr;
  DecodeSlot& s = decode_cache_[decode_slot(address)];
  s = DecodeSlot{address >> 8, m.base, m.size, m.model->sized_access(), m.model->steady_register(), m.model};
  return &s;
}

void Mcu::bus_violation(std::string what) {
  bus_violations_.push_back({sched.now(), std::move(what)});
  if (on_bus_violation) on_bus_violation(bus_violations_.back());
}

namespace {
// The function at `frame` when it is the firmware's, else empty.
std::string firmware_symbol(void* frame) {
  Dl_info info{};
  if (!dladdr(frame, &info) || !info.dli_sname) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  static constexpr const char* kNotFirmware[] = {"sim::", "std::", "HAL_", "hal_", "__", "backtrace",
                                                 "HostReg", "NVIC_", "Fiber"};
  for (const char* p : kNotFirmware)
    if (name.rfind(p, 0) == 0) return {};
  return name;
}

std::string hex_address(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", a);
  return text;
}
}  // namespace

uint32_t Mcu::unmapped_read(uint32_t address, unsigned bytes) {
  bus_violation("read of " + std::to_string(bytes) + " bytes at " + hex_address(address) +
                ", where no register is modelled");
  return 0;
}

void Mcu::unmapped_write(uint32_t address, uint32_t value) {
  bus_violation("write of " + hex_address(value) + " at " + hex_address(address) + ", where no register is modelled");
}

void Mcu::set_vector(int irq, Handler h) {
  if (irq >= -1 && irq < 32) vectors_[irq + 1] = h;
}

void Mcu::start(std::function<void()> entry) {
  halted_ = false;
  result_ = RunResult{};
  fiber_.start([this, entry = std::move(entry)] {
    entry();
    result_.reason = StopReason::Returned;
    result_.message = "the firmware entry returned";
  });
}

RunResult Mcu::run_until(Nanos limit) {
  if (halted_ || !fiber_.started() || fiber_.finished()) return result_;
  limit_ = limit;
  result_ = RunResult{};
  if (sched.now() >= limit_) {
    result_.reason = StopReason::Limit;
    result_.time = sched.now();
    return result_;
  }
  fiber_.resume();
  result_.time = sched.now();
  if (fiber_.finished()) halted_ = true;
  return result_;
}

void Mcu::suspend(StopReason reason, const char* message) {
  result_.reason = reason;
  result_.message = message;
  result_.where = reason != StopReason::Limit || locate_limit_stops ? firmware_location() : std::string();
  result_.time = sched.now();
  fiber_.suspend();
}

void Mcu::halt(StopReason reason, const char* message) {
  if (!on_processor()) throw std::runtime_error(message);
  halted_ = true;
  suspend(reason, message);
  // A halted processor is never resumed; Mcu::start abandons this stack.
  std::abort();
}

void Mcu::check_limit() {
  if (sched.now() >= limit_ && on_processor()) suspend(StopReason::Limit, "virtual-time limit reached");
}

Nanos Mcu::cycle_ns_slow(uint32_t cycles, uint32_t hz) {
  if (cycles < cycle_costs_.size() && remainder_hz_ == hz) {
    // The division, done once per cycle count and clock rate.
    CycleCost& c = cycle_costs_[cycles];
    c = CycleCost{hz, uint64_t(cycles) * 1'000'000'000ull / hz, uint64_t(cycles) * 1'000'000'000ull % hz};
    costs_hz_ = hz;
    return c.charge(cycle_remainder_);
  }
  cycle_remainder_ += uint64_t(cycles) * 1'000'000'000ull;
  Nanos ns = cycle_remainder_ / hz;
  cycle_remainder_ %= hz;
  remainder_hz_ = hz;
  return ns;
}

void Mcu::spend_until(Nanos t) {
  sched.advance_to(t);
  if (!on_processor()) return;
  if (nvic.takeable()) take_interrupts();
  if (sched.now() >= limit_) check_limit();
}

uint32_t Mcu::firmware_read_general(uint32_t address, unsigned bytes, const void* site) {
  const DecodeSlot* s = decode_slot_of(address);
  if (!s) {
    spend(kRegisterAccessCycles);
    return unmapped_read(address, bytes);
  }
  if (static_cast<int>(address - s->base) == s->steady) return steady_read(*s, address, bytes, site);
  // Nothing to pass over: a read of any other register ends a polling
  // loop's run of turns (progress moves on).
  spend(kRegisterAccessCycles);
  return read_model(*s, address, bytes);
}

void Mcu::firmware_write_general(uint32_t address, uint32_t value, unsigned bytes) {
  spend(kRegisterAccessCycles);
  bus_write(address, value, bytes);
}

uint32_t Mcu::steady_read(const DecodeSlot& s, uint32_t address, unsigned bytes, const void* site) {
  if (site && site == poll_site_ && address == poll_address_ && progress() == poll_progress_ &&
      nvic.entries() == poll_entries_)
    pass_over_poll(s, address, bytes);
  spend(kRegisterAccessCycles);
  uint32_t v = read_model(s, address, bytes);
  poll_site_ = site;
  poll_address_ = address;
  poll_value_ = v;
  poll_progress_ = progress();
  poll_entries_ = nvic.entries();
  return v;
}

// The firmware reads again, from the same instruction, the register it read
// last, with no other access or interrupt in between, and the value has not
// changed: a loop polling a counter (the microsecond wait), whose turns that
// see the same value again change nothing. Those turns are passed over at
// once: the clock moves to the last turn before the value can change (or an
// event is due, or the run's limit), charged exactly as that many reads one
// by one would be, so virtual time and every value the loop sees are as
// before. What differs is only how many turns the host executes; a loop that
// counted its turns while polling a counter would count fewer (on this build
// a turn without register accesses takes no time, so such a count measures
// nothing anyway). Only registers that say how long they stay steady
// (Peripheral::steady_until: the timer counters) are passed over.
void Mcu::pass_over_poll(const DecodeSlot& s, uint32_t address, unsigned bytes) {
  if (!on_processor()) return;
  Peripheral* p = s.model;
  uint32_t offset = address - s.base;
  Nanos now = sched.now();
  Nanos until = std::min({p->steady_until(static_cast<uint16_t>(offset)), sched.next_time(), limit_});
  if (until <= now || p->read_sized(static_cast<uint16_t>(offset), bytes) != poll_value_) return;
  uint32_t hz = processor_hz();
  if (remainder_hz_ != hz) return;
  // Reads j = 1, 2, ... would land at now + (remainder + j * cost) / hz; the
  // turns passed over are those landing before `until`.
  uint64_t reach;
  if (!__builtin_mul_overflow(until - now, hz, &reach) && reach <= UINT64_MAX / 2) {
    // The usual case, a wait of well under a minute: the same in 64 bits.
    constexpr uint64_t kCost = uint64_t(kRegisterAccessCycles) * 1'000'000'000ull;
    if (reach <= cycle_remainder_ + kCost) return;
    uint64_t turns = (reach - cycle_remainder_ - 1) / kCost;
    uint64_t total = cycle_remainder_ + turns * kCost;
    cycle_remainder_ = total % hz;
    sched.advance_to(now + total / hz);
    progress_.store(progress_.load(std::memory_order_relaxed) + turns, std::memory_order_relaxed);
    return;
  }
  constexpr unsigned __int128 kCost = uint64_t(kRegisterAccessCycles) * 1'000'000'000ull;
  unsigned __int128 wide_reach = static_cast<unsigned __int128>(until - now) * hz;
  if (wide_reach <= cycle_remainder_ + kCost) return;
  unsigned __int128 turns = (wide_reach - cycle_remainder_ - 1) / kCost;
  unsigned __int128 total = cycle_remainder_ + turns * kCost;
  cycle_remainder_ = static_cast<uint64_t>(total % hz);
  sched.advance_to(now + static_cast<Nanos>(total / hz));
  progress_.store(progress_.load(std::memory_order_relaxed) + static_cast<uint64_t>(turns), std::memory_order_relaxed);
}

void Mcu::idle() {
  tick_progress();
  if (!on_processor()) {
    // Called from outside the processor (a tool driving the HAL directly):
    // time still moves on, but no interrupt can be taken here.
    if (sched.next_time() == kNever) throw std::runtime_error("waiting with nothing scheduled");
    sched.advance_to(std::max(sched.next_time(), sched.now()));
    return;
  }
  if (nvic.primask()) halt(StopReason::FatalStop, "processor waits with interrupts disabled");
  take_interrupts();
  Nanos next = sched.next_time();
  if (next == kNever) halt(StopReason::Deadlock, "processor waits with nothing left that could wake it");
  sched.advance_to(std::min(std::max(next, sched.now()), limit_));
  take_interrupts();
  check_limit();
}

void Mcu::stall(Nanos ns) {
  Nanos end = sched.now() + ns;
  while (sched.now() < end) {
    tick_progress();
    Nanos next = std::min({sched.next_time(), end, std::max(limit_, sched.now())});
    sched.advance_to(std::max(next, sched.now()));
    if (!on_processor()) continue;
    take_interrupts();
    check_limit();
  }
}

void Mcu::enter_stop_mode() {
  if (nvic.anything_pending()) return;  // WFI with an interrupt pending returns at once
  rcc.enter_stop();
  while (!nvic.anything_pending()) {
    tick_progress();
    Nanos next = sched.next_time();
    if (next == kNever) {
      rcc.wake_from_stop();
      halt(StopReason::Deadlock, "asleep in STOP mode with no wake-up source left");
    }
    sched.advance_to(std::min(std::max(next, sched.now()), limit_));
    if (sched.now() >= limit_ && on_processor() && !nvic.anything_pending()) {
      suspend(StopReason::Limit, "virtual-time limit reached in STOP mode");
    }
  }
  rcc.wake_from_stop();
  take_interrupts();
}

void Mcu::take_pending_interrupts() {
  while (nvic.takeable()) {
    int irq = nvic.next_to_take();
    nvic.begin(irq);
    spend(kExceptionCycles / 2);
    Handler h = vectors_[irq + 1];
    if (!h) {
      static char msg[48];
      std::snprintf(msg, sizeof msg, "interrupt %d has no handler", irq);
      halt(StopReason::Unhandled, msg);
    }
    h();
    spend(kExceptionCycles / 2);
    nvic.end(irq);
  }
}

std::string Mcu::firmware_location() const {
  // Every stop at a slice's end asks for the place; resolving a symbol is a
  // search of the symbol tables, so each return address is resolved once.
  static std::unordered_map<void*, std::string> names;  // empty: not the firmware's
  void* frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    auto [it, fresh] = names.try_emplace(frames[i]);
    if (fresh) it->second = firmware_symbol(frames[i]);
    if (!it->second.empty()) return it->second;
  }
  return {};
}

}  // namespace sim
