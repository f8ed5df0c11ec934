#include "mcu.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
Mcu* g_current = nullptr;

constexpr int kRtcIrq = 2, kTim1Irq = 13, kTim6Irq = 17, kTim7Irq = 18, kTim14Irq = 19, kUsart1Irq = 27,
              kUsart2Irq = 28;
}  // namespace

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
    : tim1(sched, nvic, rcc, Gate::Tim1, kTim1Irq),
      tim6(sched, nvic, rcc, Gate::Tim6, kTim6Irq),
      tim7(sched, nvic, rcc, Gate::Tim7, kTim7Irq),
      tim14(sched, nvic, rcc, Gate::Tim14, kTim14Irq),
      systick(sched, nvic, rcc),
      usart1(sched, nvic, rcc, Gate::Usart1, kUsart1Irq, [this] { return rcc.usart1_hz(); }),
      usart2(sched, nvic, rcc, Gate::Usart2, kUsart2Irq, [this] { return rcc.pclk_hz(); }),
      i2c1([this] { return rcc.i2c1_hz(); }),
      i2c2([this] { return rcc.pclk_hz(); }),
      spi1([this] { return rcc.pclk_hz(); }),
      spi2([this] { return rcc.pclk_hz(); }),
      rtc(sched, rcc, exti) {
  if (g_current) throw std::logic_error("only one simulated microcontroller at a time");
  g_current = this;
  gpioa.reset(0x28000000u);  // PA13/PA14 start as the debug port
  rcc.on_change([this] { rtc.clock_changed(); });
  install_default_vectors(*this);
  (void)kRtcIrq;
}

Mcu::~Mcu() { g_current = nullptr; }

Mcu& Mcu::current() {
  if (!g_current) {
    std::fputs("simulator: firmware ran with no simulated board\n", stderr);
    std::abort();
  }
  return *g_current;
}

bool Mcu::exists() { return g_current != nullptr; }

GpioPort& Mcu::port(char name) {
  switch (name) {
    case 'A': return gpioa;
    case 'B': return gpiob;
    case 'C': return gpioc;
    case 'D': return gpiod;
    default: return gpiof;
  }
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
  result_.where = firmware_location();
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

void Mcu::spend(uint32_t cycles) {
  tick_progress();
  uint32_t hz = rcc.hclk_hz();
  if (hz == 0) hz = Rcc::kHsiHz;
  cycle_remainder_ += uint64_t(cycles) * 1'000'000'000ull;
  Nanos ns = cycle_remainder_ / hz;
  cycle_remainder_ %= hz;
  Nanos target = sched.now() + ns;
  if (sched.next_time() <= target || ns) sched.advance_to(target);
  if (!on_processor()) return;
  if (nvic.anything_pending()) take_interrupts();
  if (sched.now() >= limit_) check_limit();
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

void Mcu::take_interrupts() {
  for (;;) {
    int irq = nvic.next_to_take();
    if (irq == Nvic::kNone) return;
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
  void* frames[64];
  int n = backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (!dladdr(frames[i], &info) || !info.dli_sname) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    static constexpr const char* kNotFirmware[] = {"sim::", "std::", "HAL_", "hal_", "__", "backtrace",
                                                   "HostReg", "NVIC_", "Fiber"};
    bool skip = false;
    for (const char* p : kNotFirmware) skip |= name.rfind(p, 0) == 0;
    if (!skip) return name;
  }
  return {};
}

}  // namespace sim
