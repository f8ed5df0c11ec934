// Nested vectored interrupt controller of a Cortex-M0: 32 external lines with
// 2-bit priorities, the SysTick exception, PRIMASK. Peripheral interrupt lines
// are level signals: a line still asserted when its handler returns pends
// again, as on the chip.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class Nvic {
 public:
  static constexpr int kSysTick = -1;

  void enable(int irq) { enabled_ |= bit(irq); }
  void disable(int irq) { enabled_ &= ~bit(irq); }
  bool is_enabled(int irq) const { return enabled_ & bit(irq); }
  void set_priority(int irq, uint8_t prio);  // 0..3
  uint8_t priority(int irq) const;

  // Level of a peripheral interrupt line.
  void set_line(int irq, bool asserted);
  void set_pending(int irq);
  void clear_pending(int irq);
  bool is_pending(int irq) const;
  void pend_systick() { systick_pending_ = true; }

  bool primask() const { return primask_; }
  void set_primask(bool masked) { primask_ = masked; }

  // The exception that would be taken now, or kNone.
  static constexpr int kNone = -100;
  int next_to_take() const;
  // Bookkeeping around a handler call.
  void begin(int irq);
  void end(int irq);
  int active_depth() const { return static_cast<int>(active_.size()); }
  // Any pending exception that could be taken at some priority level, ignoring PRIMASK.
  bool anything_pending() const { return (pending_ & enabled_) || systick_pending_; }
  // The priority of the code now running (4 for thread mode).
  int execution_priority() const;

 private:
  static uint32_t bit(int irq) { return irq >= 0 && irq < 32 ? (1u << irq) : 0u; }
  uint32_t enabled_ = 0;
  uint32_t pending_ = 0;
  uint32_t lines_ = 0;
  std::array<uint8_t, 32> prio_{};
  uint8_t systick_prio_ = 0;
  bool systick_pending_ = false;
  bool primask_ = false;
  std::vector<int> active_;
  uint32_t active_mask_ = 0;
  bool systick_active_ = false;
};

}  // namespace sim
