// Nested vectored interrupt controller of a Cortex-M0: 32 external lines with
// 2-bit priorities, the SysTick exception, PRIMASK. Peripheral interrupt lines
// are level signals: a line still asserted when its handler returns pends
// again, as on the chip. Its registers (ISER, ICER, ISPR, ICPR, IPR0-7) sit
// in the system control space; the SCB beside it holds SCR (SLEEPDEEP, read
// by WFI), ICSR (SysTick pend bits) and the system handler priorities.
// Not modelled, recorded when written: AIRCR (system reset), SLEEPONEXIT,
// SEVONPEND, PendSV and the SVCall/PendSV priorities beyond storage.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Nvic : public Peripheral {
 public:
  static constexpr int kSysTick = -1;
  // Offsets from 0xE000E100 (ARMv6-M system control space).
  static constexpr uint16_t kIser = 0x000, kIcer = 0x080, kIspr = 0x100, kIcpr = 0x180, kIpr0 = 0x300,
                            kIpr7 = 0x31C;
  static constexpr uint32_t kPriorityShift = 6;  // two implemented bits at the top of each byte

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

  void enable(int irq) {
    enabled_ |= bit(irq);
    refresh();
  }
  void disable(int irq) {
    enabled_ &= ~bit(irq);
    refresh();
  }
  bool is_enabled(int irq) const { return enabled_ & bit(irq); }
  void set_priority(int irq, uint8_t prio);  // 0..3
  uint8_t priority(int irq) const {
    if (irq == kSysTick) return systick_prio_;
    return irq >= 0 && irq < 32 ? prio_[irq] : 0;
  }

  // Level of a peripheral interrupt line.
  void set_line(int irq, bool asserted) {
    if (asserted) {
      lines_ |= bit(irq);
      if (!(active_mask_ & bit(irq))) {
        pending_ |= bit(irq);
        refresh();
      }
    } else {
      lines_ &= ~bit(irq);
    }
  }
  void set_pending(int irq);
  void clear_pending(int irq);
  bool is_pending(int irq) const;
  void pend_systick() {
    systick_pending_ = true;
    refresh();
  }

  bool primask() const { return primask_; }
  void set_primask(bool masked) {
    primask_ = masked;
    refresh();
  }

  // Whether an exception would be taken now (next_to_take() is not kNone).
  // The processor asks on every access, so the answer is kept up to date
  // as the state changes.
  bool takeable() const { return takeable_; }
  // The exception that would be taken now, or kNone.
  static constexpr int kNone = -100;
  int next_to_take() const;
  // Bookkeeping around a handler call (taken a thousand times a virtual
  // second by each timer, so kept where the processor's loop can inline it).
  void begin(int irq) {
    ++entries_;
    if (irq == kSysTick) {
      systick_pending_ = false;
      systick_active_ = true;
    } else {
      pending_ &= ~bit(irq);
      active_mask_ |= bit(irq);
    }
    if (depth_ < static_cast<int>(active_.size())) active_[depth_++] = irq;
    int p = priority(irq);
    if (p < exec_prio_) exec_prio_ = p;
    refresh();
  }
  void end(int irq) {
    if (depth_ > 0) --depth_;
    if (depth_ == 0) exec_prio_ = 4;  // back in thread mode
    else update_execution_priority();
    if (irq == kSysTick) {
      systick_active_ = false;
    } else {
      active_mask_ &= ~bit(irq);
      if (lines_ & bit(irq)) pending_ |= bit(irq);
    }
    refresh();
  }
  int active_depth() const { return depth_; }
  // Exceptions entered so far: a sleeping core wakes when this moves.
  uint64_t entries() const { return entries_; }
  // Any pending exception that could be taken at some priority level, ignoring PRIMASK.
  bool anything_pending() const { return (pending_ & enabled_) || systick_pending_; }
  // The priority of the code now running (4 for thread mode).
  int execution_priority() const { return exec_prio_; }

 private:
  static uint32_t bit(int irq) { return irq >= 0 && irq < 32 ? (1u << irq) : 0u; }
  uint32_t enabled_ = 0;
  uint32_t pending_ = 0;
  uint32_t lines_ = 0;
  std::array<uint8_t, 32> prio_{};
  uint8_t systick_prio_ = 0;
  bool systick_pending_ = false;
  bool primask_ = false;
  std::array<uint32_t, 4> at_priority_{~0u, 0, 0, 0};  // lines by priority level
  // Lines whose priority is above (numerically below) each execution priority.
  std::array<uint32_t, 5> lines_above_{0, ~0u, ~0u, ~0u, ~0u};
  void update_execution_priority();
  void refresh() {
    takeable_ = !primask_ && ((pending_ & enabled_ & lines_above_[exec_prio_]) ||
                              (systick_pending_ && systick_prio_ < exec_prio_));
  }
  bool takeable_ = false;
  std::array<int, 33> active_{};  // the handlers under way, innermost last
  int depth_ = 0;
  int exec_prio_ = 4;  // from active_ and the priorities, kept up to date
  uint32_t active_mask_ = 0;
  bool systick_active_ = false;
  uint64_t entries_ = 0;
};

class Scb : public Peripheral {
 public:
  // Offsets from 0xE000ED00.
  static constexpr uint16_t kCpuid = 0x00, kIcsr = 0x04, kAircr = 0x0C, kScr = 0x10, kCcr = 0x14, kShpr2 = 0x1C,
                            kShpr3 = 0x20;
  static constexpr uint32_t kCpuidCortexM0 = 0x410CC200;
  static constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25;
  static constexpr uint32_t kScrSleepOnExit = 1u << 1, kScrSleepDeep = 1u << 2, kScrSevOnPend = 1u << 4;
  static constexpr uint32_t kCcrResetValue = 0x208;  // STKALIGN, UNALIGN_TRP read as one
  static constexpr uint32_t kShprSysTickShift = 24, kShprPendSvShift = 16, kShprSvcShift = 24;

  explicit Scb(Nvic& nvic) : nvic_(nvic) {}

  bool sleepdeep() const { return scr_ & kScrSleepDeep; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  Nvic& nvic_;
  uint32_t scr_ = 0, shpr2_ = 0, pendsv_prio_ = 0;
};

}  // namespace sim
