#include "nvic.h"

namespace sim {

void Nvic::set_priority(int irq, uint8_t prio) {
  prio &= 3;
  if (irq == kSysTick) systick_prio_ = prio;
  else if (irq >= 0 && irq < 32) prio_[irq] = prio;
}

uint8_t Nvic::priority(int irq) const {
  if (irq == kSysTick) return systick_prio_;
  return irq >= 0 && irq < 32 ? prio_[irq] : 0;
}

void Nvic::set_line(int irq, bool asserted) {
  if (asserted) {
    lines_ |= bit(irq);
    if (!(active_mask_ & bit(irq))) pending_ |= bit(irq);
  } else {
    lines_ &= ~bit(irq);
  }
}

void Nvic::set_pending(int irq) {
  if (irq == kSysTick) systick_pending_ = true;
  else pending_ |= bit(irq);
}

void Nvic::clear_pending(int irq) {
  if (irq == kSysTick) systick_pending_ = false;
  else pending_ &= ~bit(irq);
}

bool Nvic::is_pending(int irq) const {
  return irq == kSysTick ? systick_pending_ : (pending_ & bit(irq)) != 0;
}

int Nvic::execution_priority() const {
  int p = 4;
  for (int irq : active_) {
    int q = priority(irq);
    if (q < p) p = q;
  }
  return p;
}

int Nvic::next_to_take() const {
  if (primask_) return kNone;
  uint32_t ready = pending_ & enabled_;
  if (!ready && !systick_pending_) return kNone;
  int exec = execution_priority();
  int best = kNone;
  int best_prio = exec;
  // Lowest priority value wins; among equals the lowest exception number,
  // and SysTick (exception 15) comes before every external line.
  if (systick_pending_ && systick_prio_ < best_prio) {
    best = kSysTick;
    best_prio = systick_prio_;
  }
  for (int irq = 0; ready && irq < 32; ++irq) {
    if ((ready & (1u << irq)) && prio_[irq] < best_prio) {
      best = irq;
      best_prio = prio_[irq];
    }
  }
  return best;
}

void Nvic::begin(int irq) {
  clear_pending(irq);
  active_.push_back(irq);
  if (irq == kSysTick) systick_active_ = true;
  else active_mask_ |= bit(irq);
}

void Nvic::end(int irq) {
  if (!active_.empty()) active_.pop_back();
  if (irq == kSysTick) {
    systick_active_ = false;
  } else {
    active_mask_ &= ~bit(irq);
    if (lines_ & bit(irq)) pending_ |= bit(irq);
  }
}

}  // namespace sim
