#include "nvic.h"

#include <string>

namespace sim {

void Nvic::set_priority(int irq, uint8_t prio) {
  prio &= 3;
  if (irq == kSysTick) {
    systick_prio_ = prio;
  } else if (irq >= 0 && irq < 32) {
    prio_[irq] = prio;
    for (auto& m : at_priority_) m &= ~bit(irq);
    at_priority_[prio] |= bit(irq);
    for (std::size_t p = 1; p < lines_above_.size(); ++p) lines_above_[p] = lines_above_[p - 1] | at_priority_[p - 1];
  }
  update_execution_priority();
  refresh();
}

void Nvic::set_pending(int irq) {
  if (irq == kSysTick) systick_pending_ = true;
  else pending_ |= bit(irq);
  refresh();
}

void Nvic::clear_pending(int irq) {
  if (irq == kSysTick) systick_pending_ = false;
  else pending_ &= ~bit(irq);
  refresh();
}

bool Nvic::is_pending(int irq) const {
  return irq == kSysTick ? systick_pending_ : (pending_ & bit(irq)) != 0;
}

void Nvic::update_execution_priority() {
  int p = 4;
  for (int i = 0; i < depth_; ++i) {
    int q = priority(active_[i]);
    if (q < p) p = q;
  }
  exec_prio_ = p;
}

int Nvic::next_to_take() const {
  if (primask_) return kNone;
  uint32_t ready = pending_ & enabled_;
  if (!ready && !systick_pending_) return kNone;
  int exec = exec_prio_;
  // Lowest priority value wins; among equals the lowest exception number,
  // and SysTick (exception 15) comes before every external line.
  for (int p = 0; p < exec; ++p) {
    if (systick_pending_ && systick_prio_ == p) return kSysTick;
    if (uint32_t lines = ready & at_priority_[p]) return __builtin_ctz(lines);
  }
  return kNone;
}

uint32_t Nvic::read(uint16_t offset) {
  switch (offset) {
    case kIser:
    case kIcer: return enabled_;
    case kIspr:
    case kIcpr: return pending_;
    default:
      if (offset >= kIpr0 && offset <= kIpr7 && offset % 4 == 0) {
        int first = (offset - kIpr0);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(prio_[first + i]) << (8 * i + kPriorityShift);
        return v;
      }
      violationf("read of a register that is not modelled at offset %d", offset);
      return 0;
  }
}

void Nvic::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case kIser: enabled_ |= value; break;
    case kIcer: enabled_ &= ~value; break;
    case kIspr: pending_ |= value; break;
    case kIcpr:
      // A line still asserted pends again at once, as on the chip.
      pending_ &= ~value | lines_;
      break;
    default:
      if (offset >= kIpr0 && offset <= kIpr7 && offset % 4 == 0) {
        int first = (offset - kIpr0);
        for (int i = 0; i < 4; ++i) {
          uint32_t byte = (value >> (8 * i)) & 0xFFu;
          if (byte & ((1u << kPriorityShift) - 1))
            violation("IPR priority bits below the two implemented ones were written");
          set_priority(first + i, static_cast<uint8_t>(byte >> kPriorityShift));
        }
        return;
      }
      violationf("write to a register that is not modelled at offset %d", offset);
  }
  refresh();
}

uint32_t Scb::read(uint16_t offset) {
  switch (offset) {
    case kCpuid: return kCpuidCortexM0;
    case kIcsr: return nvic_.is_pending(Nvic::kSysTick) ? kIcsrPendStSet : 0;
    case kAircr: return 0xFA050000u;  // VECTKEYSTAT, little endian
    case kScr: return scr_;
    case kCcr: return kCcrResetValue;
    case kShpr2: return shpr2_;
    case kShpr3:
      return (uint32_t(nvic_.priority(Nvic::kSysTick)) << (kShprSysTickShift + Nvic::kPriorityShift)) |
             (pendsv_prio_ << (kShprPendSvShift + Nvic::kPriorityShift));
    default:
      violationf("read of a register that is not modelled at offset %d", offset);
      return 0;
  }
}

void Scb::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case kIcsr:
      if (value & kIcsrPendStSet) nvic_.set_pending(Nvic::kSysTick);
      if (value & kIcsrPendStClr) nvic_.clear_pending(Nvic::kSysTick);
      if (value & ~(kIcsrPendStSet | kIcsrPendStClr)) violation("ICSR: NMI and PendSV pend bits are not modelled");
      return;
    case kScr:
      if (value & (kScrSleepOnExit | kScrSevOnPend)) violation("SLEEPONEXIT and SEVONPEND are not modelled");
      scr_ = value & (kScrSleepOnExit | kScrSleepDeep | kScrSevOnPend);
      return;
    case kShpr2:
      shpr2_ = value & (0xC0u << kShprSvcShift);
      return;
    case kShpr3:
      nvic_.set_priority(Nvic::kSysTick, static_cast<uint8_t>(value >> (kShprSysTickShift + Nvic::kPriorityShift)));
      pendsv_prio_ = (value >> (kShprPendSvShift + Nvic::kPriorityShift)) & 3u;
      return;
    case kAircr: violation("AIRCR (system reset request) is not modelled"); return;
    default: violationf("write to a register that is not modelled at offset %d", offset);
  }
}

}  // namespace sim
