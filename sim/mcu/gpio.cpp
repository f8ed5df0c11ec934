#include "gpio.h"

#include <string>

#include "irq_numbers.h"
#include "nvic.h"
#include "rcc.h"

namespace sim {

namespace {
// The internal lines that reach the RTC's interrupt: 17 alarm, 19 tamper and
// time stamp, 20 wake-up timer.
constexpr uint32_t kRtcLines = (1u << 17) | (1u << 19) | (1u << 20);
}  // namespace

void Exti::pin_edge(int port, int pin, bool rising) {
  if (port_of_line_[pin] != port) return;
  uint32_t b = 1u << pin;
  if ((rising ? rtsr : ftsr) & b) {
    pr |= b;
    update_lines();
  }
}

void Exti::internal_event(int line) {
  uint32_t b = 1u << line;
  if (rtsr & b) {
    pr |= b;
    update_lines();
  }
}

void Exti::update_lines() {
  uint32_t active = pr & imr;
  nvic_.set_line(irq::kExti0_1, active & 0x0003u);
  nvic_.set_line(irq::kExti2_3, active & 0x000Cu);
  nvic_.set_line(irq::kExti4_15, active & 0xFFF0u);
  nvic_.set_line(irq::kRtc, active & kRtcLines);
}

uint32_t Exti::read(uint16_t offset) {
  switch (offset) {
    case kImr: return imr;
    case kEmr: return emr;
    case kRtsr: return rtsr;
    case kFtsr: return ftsr;
    case kSwier: return 0;
    case kPr: return pr;
    default:
      violationf("read of a register that is not modelled at offset %d", offset);
      return 0;
  }
}

void Exti::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case kImr: imr = value; break;
    case kEmr:
      if (value) violation("event outputs (EMR) are not modelled");
      emr = value;
      break;
    case kRtsr: rtsr = value; break;
    case kFtsr: ftsr = value; break;
    case kSwier: pr |= value & imr; break;  // software trigger
    case kPr: pr &= ~value; break;          // write 1 to clear
    default:
      violationf("write to a register that is not modelled at offset %d", offset);
      return;
  }
  update_lines();
}

GpioPort::GpioPort(int index, Exti& exti) : index_(index), exti_(exti) {}

void GpioPort::reset(uint32_t moder) {
  moder_ = moder;
  otyper_ = ospeedr_ = pupdr_ = afrl_ = afrh_ = 0;
  odr_ = 0;
  settle();
}

void GpioPort::drive(int pin, Drive d) {
  external_[pin & 15] = d;
  settle();
}

void GpioPort::settle() {
  uint16_t next = 0;
  for (int pin = 0; pin < 16; ++pin) {
    bool out_bit = (odr_ >> pin) & 1u;
    bool is_output = mode(pin) == 1;
    Drive ext = external_[pin];
    bool lvl;
    if (is_output && !open_drain(pin)) {
      lvl = out_bit;
    } else if (is_output && !out_bit) {
      lvl = false;
    } else if (ext != Drive::None) {
      lvl = ext == Drive::High;
    } else if (pull(pin) == 1 || (board_pullups_ >> pin) & 1u) {
      lvl = true;
    } else if (pull(pin) == 2) {
      lvl = false;
    } else {
      lvl = (levels_ >> pin) & 1u;  // floating: the line keeps its charge
    }
    if (lvl) next |= static_cast<uint16_t>(1u << pin);
  }
  uint16_t changed = next ^ levels_;
  levels_ = next;
  if (!changed) return;
  for (int pin = 0; pin < 16; ++pin) {
    if (!(changed & (1u << pin))) continue;
    bool lvl = (next >> pin) & 1u;
    exti_.pin_edge(index_, pin, lvl);
    for (auto& w : watchers_)
      if (w.mask & (1u << pin)) w.fn(pin, lvl);
  }
}

uint32_t GpioPort::read(uint16_t offset) {
  switch (offset) {
    case kModer: return moder_;
    case kOtyper: return otyper_;
    case kOspeedr: return ospeedr_;
    case kPupdr: return pupdr_;
    case kIdr: return levels_;
    case kOdr: return odr_;
    case kBsrr:
    case kBrr:
    case kLckr: return 0;
    case kAfrl: return afrl_;
    case kAfrh: return afrh_;
    default:
      violationf("read of a register that is not modelled at offset %d", offset);
      return 0;
  }
}

void GpioPort::write(uint16_t offset, uint32_t value) {
  if (rcc_ && !rcc_->gate(gate_)) {
    violation("write with the port's clock off; ignored");
    return;
  }
  const uint32_t old_moder = moder_;
  switch (offset) {
    case kModer: moder_ = value; break;
    case kOtyper: otyper_ = value & 0xFFFFu; break;
    case kOspeedr: ospeedr_ = value; break;
    case kPupdr: pupdr_ = value; break;
    case kOdr: odr_ = static_cast<uint16_t>(value); break;
    case kBsrr:  // set bits win over reset bits
      odr_ = static_cast<uint16_t>((odr_ & ~(value >> 16)) | (value & 0xFFFFu));
      break;
    case kAfrl: afrl_ = value; break;
    case kAfrh: afrh_ = value; break;
    case kBrr: odr_ = static_cast<uint16_t>(odr_ & ~value); break;
    case kIdr:
      violation("IDR is read-only");
      return;
    case kLckr:
      violation("the port lock (LCKR) is not modelled");
      return;
    default:
      violationf("write to a register that is not modelled at offset %d", offset);
      return;
  }
  settle();
  if (moder_ != old_moder)
    for (int pin = 0; pin < 16; ++pin)
      if (((moder_ ^ old_moder) >> (2 * pin)) & 3u)
        for (auto& w : mode_watchers_)
          if (w.mask & (1u << pin)) w.fn(pin);
}

}  // namespace sim
