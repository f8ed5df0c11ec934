// The virtual STM32F070RB: processor (run on a fiber of its own), interrupt
// controller, clock tree and every peripheral the board uses, sharing one
// virtual clock. One instance exists at a time; the HAL back end and the
// register blocks reach it through Mcu::current().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adc.h"
#include "dma.h"
#include "fiber.h"
#include "gpio.h"
#include "i2c.h"
#include "nvic.h"
#include "rcc.h"
#include "rtc.h"
#include "scheduler.h"
#include "spi.h"
#include "system.h"
#include "timer.h"
#include "usart.h"

namespace sim {

enum class StopReason {
  None,
  Limit,       // the virtual-time limit of this run was reached
  Returned,    // the entry function returned
  FatalStop,   // the processor waits with interrupts disabled: nothing can end it
  Deadlock,    // a wait with nothing left that could ever happen
  Unhandled,   // an interrupt without a handler of its own
};

const char* to_string(StopReason r);

// An access the microcontroller could not carry out as the firmware meant
// it: an address no register model backs, a register the model leaves out.
struct BusViolation {
  Nanos time;
  std::string what;
};

struct RunResult {
  StopReason reason = StopReason::None;
  Nanos time = 0;
  std::string message;  // one line, for people
  std::string where;    // innermost firmware function, when known
};

class Mcu {
 public:
  // Processor cycles charged for the operations the firmware performs.
  static constexpr uint32_t kRegisterAccessCycles = 2;
  static constexpr uint32_t kExceptionCycles = 28;

  Mcu();
  ~Mcu();
  Mcu(const Mcu&) = delete;
  Mcu& operator=(const Mcu&) = delete;

  static Mcu& current() {
    if (!current_) [[unlikely]]
      no_board();
    return *current_;
  }
  static bool exists() { return current_ != nullptr; }

  Scheduler sched;
  Nvic nvic;
  Scb scb{nvic};
  Pwr pwr;
  Rcc rcc{sched, pwr};
  FlashInterface flash{rcc};
  Exti exti{nvic};
  Syscfg syscfg{rcc, exti};
  GpioPort gpioa{0, exti}, gpiob{1, exti}, gpioc{2, exti}, gpiod{3, exti}, gpiof{4, exti};
  Timer tim1, tim6, tim7, tim14;
  SysTick systick;
  Usart usart1, usart2;
  I2c i2c1, i2c2;
  Spi spi1, spi2;
  Dma dma1;
  Rtc rtc;
  Adc adc{sched, rcc};

  GpioPort& port(char name);

  // ---- The peripheral address space --------------------------------------
  // Every register access of the firmware (register objects on this build,
  // memory-mapped accesses of an emulated chip image) goes through here.
  uint32_t bus_read(uint32_t address, unsigned bytes) {
    const DecodeSlot* s = decode_slot_of(address);
    if (!s) [[unlikely]]
      return unmapped_read(address, bytes);
    return read_model(*s, address, bytes);
  }
  void bus_write(uint32_t address, uint32_t value, unsigned bytes) {
    const DecodeSlot* s = decode_slot_of(address);
    if (!s) [[unlikely]]
      return unmapped_write(address, value);
    write_model(*s, address, value, bytes);
  }
  // An access by the firmware on this build: it costs the processor its
  // cycles (interrupts are taken on the way), then reaches the model.
  // `site` is the firmware's instruction that reads, when known: a loop
  // polling a timer counter from one place is passed over (pass_over_poll).
  //
  // Most accesses take the short way: a block found in the decode cache, a
  // register nobody polls, and nothing that falls due or interrupts. It ends
  // in a jump to the model, so that the way stays short; anything else takes
  // the general way, which does the same in full.
  uint32_t firmware_read(uint32_t address, unsigned bytes, const void* site = nullptr) {
    const DecodeSlot& s = decode_cache_[decode_slot(address)];
    if (s.granule == address >> 8 && address - s.base < s.size) [[likely]] {
      if (static_cast<int>(address - s.base) == s.steady) return steady_read(s, address, bytes, site);
      if (spend_access()) [[likely]]
        return read_model(s, address, bytes);
    }
    return firmware_read_general(address, bytes, site);
  }
  void firmware_write(uint32_t address, uint32_t value, unsigned bytes) {
    const DecodeSlot& s = decode_cache_[decode_slot(address)];
    if (s.granule == address >> 8 && address - s.base < s.size && spend_access()) [[likely]]
      return write_model(s, address, value, bytes);
    firmware_write_general(address, value, bytes);
  }
  // The model behind `address` and the offset into its block, or nullptr.
  Peripheral* decode(uint32_t address, uint32_t* offset) {
    const DecodeSlot* s = decode_slot_of(address);
    if (!s) return nullptr;
    *offset = address - s->base;
    return s->model;
  }
  // Places a model in the address space (blocks must not overlap).
  void map(uint32_t base, uint32_t size, Peripheral* p, const char* name);
  void bus_violation(std::string what);
  const std::vector<BusViolation>& bus_violations() const { return bus_violations_; }
  // Told of each bus violation as it is recorded (the board's log).
  std::function<void(const BusViolation&)> on_bus_violation;

  // ---- Running firmware -------------------------------------------------
  // Starts `entry` afresh on the processor; an earlier activation is abandoned.
  void start(std::function<void()> entry);
  // Runs the processor until virtual time `limit`, a halt, or the entry's return.
  RunResult run_until(Nanos limit);
  bool halted() const { return halted_; }
  // The present run_until ends at `t` (or now, if that has passed): the
  // board lost its supply.
  void end_run_at(Nanos t) { limit_ = std::min(limit_, std::max(t, sched.now())); }
  // Whether a stop at the time limit names the firmware function it stopped
  // in (RunResult::where). Finding it unwinds the stack: a caller running in
  // many short slices that uses it only for abnormal stops turns it off.
  bool locate_limit_stops = true;
  bool on_processor() const { return fiber_.running_on_fiber(); }
  uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }

  // ---- Called by the HAL back end on the processor -----------------------
  void spend(uint32_t cycles) {
    tick_progress();
    Nanos t = sched.now() + cycle_ns(cycles);
    // The usual case: no event falls due, the run goes on and nothing can
    // interrupt.
    if (t < sched.next_time() && t < limit_) [[likely]] {
      sched.move_to(t);
      if (!nvic.takeable()) [[likely]]
        return;
    }
    spend_until(t);
  }
  // Nothing to do until the next event: the busy-wait hint and WFI.
  void idle();
  // A blocking operation that keeps the processor busy for `ns`, interrupts
  // still taken on the way.
  void stall(Nanos ns);
  void enter_stop_mode();
  // Ends the run for good (fatal stop, deadlock, unhandled interrupt).
  // Messages are plain C strings: nothing owned may live in the frames of a
  // processor context that is abandoned.
  void halt(StopReason reason, const char* message);
  void take_interrupts() {
    if (nvic.takeable()) take_pending_interrupts();
  }

  using Handler = void (*)();
  // The vector table: exception -1 (SysTick) and lines 0-31.
  void set_vector(int irq, Handler h);

  Nanos now() const { return sched.now(); }

 private:
  static Mcu* current_;
  [[noreturn]] static void no_board();
  void check_limit();
  void take_pending_interrupts();
  void suspend(StopReason reason, const char* message);
  std::string firmware_location() const;

  struct Mapping {
    uint32_t base;
    uint32_t size;
    Peripheral* model;
    const char* name;
  };
  std::vector<Mapping> memory_map_;  // sorted by base
  struct DecodeSlot {
    uint32_t granule = UINT32_MAX;  // address >> 8; none matches the initial value
    uint32_t base = 0;
    uint32_t size = 0;
    bool sized = false;   // the model's sized_access()
    int steady = -1;      // the model's steady_register()
    Peripheral* model = nullptr;
  };
  // The block behind `address`, or nullptr. Register accesses come from a
  // few blocks at a time: each 256-byte granule remembers the block it was
  // last found in.
  const DecodeSlot* decode_slot_of(uint32_t address) {
    const DecodeSlot& s = decode_cache_[decode_slot(address)];
    if (s.granule == address >> 8 && address - s.base < s.size) [[likely]]
      return &s;
    return decode_slow(address);
  }
  static uint32_t read_model(const DecodeSlot& s, uint32_t address, unsigned bytes) {
    auto offset = static_cast<uint16_t>(address - s.base);
    return s.sized ? s.model->read_sized(offset, bytes) : s.model->read(offset);
  }
  static void write_model(const DecodeSlot& s, uint32_t address, uint32_t value, unsigned bytes) {
    auto offset = static_cast<uint16_t>(address - s.base);
    if (s.sized) s.model->write_sized(offset, value, bytes);
    else s.model->write(offset, value);
  }
  // The firmware's accesses the long way (see firmware_read).
  uint32_t firmware_read_general(uint32_t address, unsigned bytes, const void* site);
  void firmware_write_general(uint32_t address, uint32_t value, unsigned bytes);
  // spend(kRegisterAccessCycles) when the cost is known and the time it
  // reaches has nothing due and nothing to take; else false, having changed
  // nothing.
  bool spend_access() {
    const CycleCost& c = cycle_costs_[kRegisterAccessCycles];
    if (c.hz != costs_hz_ || nvic.takeable()) [[unlikely]]
      return false;
    uint64_t remainder = cycle_remainder_;
    Nanos t = sched.now() + c.charge(remainder);
    if (t >= sched.next_time() || t >= limit_) [[unlikely]]
      return false;
    cycle_remainder_ = remainder;
    sched.move_to(t);
    tick_progress();
    return true;
  }
  // Every block the firmware uses gets a slot of its own.
  static std::size_t decode_slot(uint32_t address) {
    return ((address >> 8) ^ (address >> 16) ^ (address >> 24)) & 0xFF;
  }
  const DecodeSlot* decode_slow(uint32_t address);
  // A read of a steady register, watched for polling loops.
  uint32_t steady_read(const DecodeSlot& s, uint32_t address, unsigned bytes, const void* site);
  void pass_over_poll(const DecodeSlot& s, uint32_t address, unsigned bytes);
  uint32_t unmapped_read(uint32_t address, unsigned bytes);
  void unmapped_write(uint32_t address, uint32_t value);
  std::array<DecodeSlot, 256> decode_cache_{};
  std::vector<BusViolation> bus_violations_;

  Fiber fiber_;
  Nanos limit_ = 0;
  bool halted_ = false;
  RunResult result_;
  // Processor time is charged in whole nanoseconds; the remainder in units
  // of 1/hz ns is carried, below `remainder_hz_` once that is the clock.
  uint64_t cycle_remainder_ = 0;
  uint32_t remainder_hz_ = 0;
  // Nanoseconds and remainder of n cycles at `hz`, for small n.
  struct CycleCost {
    uint32_t hz = 0;
    uint64_t ns = 0;
    uint64_t rem = 0;
    // The nanoseconds this cost takes, carrying `remainder` (in 1/hz ns).
    Nanos charge(uint64_t& remainder) const {
      Nanos whole = ns;
      remainder += rem;
      if (remainder >= hz) {
        remainder -= hz;
        ++whole;
      }
      return whole;
    }
  };
  std::array<CycleCost, 32> cycle_costs_{};
  Nanos cycle_ns_slow(uint32_t cycles, uint32_t hz);
  // The time `cycles` processor cycles take, the remainder carried.
  Nanos cycle_ns(uint32_t cycles) {
    const CycleCost* c = cycles < cycle_costs_.size() ? &cycle_costs_[cycles] : nullptr;
    if (!c || c->hz != costs_hz_) [[unlikely]]
      return cycle_ns_slow(cycles, processor_hz());
    return c->charge(cycle_remainder_);
  }
  uint32_t processor_hz() const {
    uint32_t hz = rcc.hclk_hz();
    return hz ? hz : Rcc::kHsiHz;
  }
  // The clock the cost table and the remainder are in, while the clock tree
  // has not changed since (kStaleCosts after a change): a cost looked up for
  // that clock needs no look at the clock tree.
  static constexpr uint32_t kStaleCosts = UINT32_MAX;
  uint32_t costs_hz_ = kStaleCosts;
  void spend_until(Nanos t);
  // The firmware's last read, to recognise a loop polling one register.
  const void* poll_site_ = nullptr;
  uint32_t poll_address_ = 0;
  uint32_t poll_value_ = 0;
  uint64_t poll_progress_ = 0;
  uint64_t poll_entries_ = 0;
  // Read by the wall-clock watchdog thread.
  std::atomic<uint64_t> progress_{0};
  void tick_progress() { progress_.store(progress_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::array<Handler, 33> vectors_{};
};

}  // namespace sim
