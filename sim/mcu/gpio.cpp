#include "gpio.h"

#include "nvic.h"

namespace sim {

namespace {
constexpr int kExti0_1 = 5, kExti2_3 = 6, kExti4_15 = 7, kRtcIrq = 2;
}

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
  nvic_.set_line(kExti0_1, active & 0x0003u);
  nvic_.set_line(kExti2_3, active & 0x000Cu);
  nvic_.set_line(kExti4_15, active & 0xFFF0u);
  nvic_.set_line(kRtcIrq, active & ((1u << 17) | (1u << 19) | (1u << 20)));
}

uint32_t Exti::read(uint16_t offset) {
  switch (offset) {
    case 0x00: return imr;
    case 0x04: return emr;
    case 0x08: return rtsr;
    case 0x0C: return ftsr;
    case 0x14: return pr;
    default: return 0;
  }
}

void Exti::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case 0x00: imr = value; break;
    case 0x04: emr = value; break;
    case 0x08: rtsr = value; break;
    case 0x0C: ftsr = value; break;
    case 0x10: pr |= value & imr; break;  // software trigger
    case 0x14: pr &= ~value; break;        // write 1 to clear
    default: break;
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
    case 0x00: return moder_;
    case 0x04: return otyper_;
    case 0x08: return ospeedr_;
    case 0x0C: return pupdr_;
    case 0x10: return levels_;
    case 0x14: return odr_;
    case 0x20: return afrl_;
    case 0x24: return afrh_;
    default: return 0;
  }
}

void GpioPort::write(uint16_t offset, uint32_t value) {
  const uint32_t old_moder = moder_;
  switch (offset) {
    case 0x00: moder_ = value; break;
    case 0x04: otyper_ = value & 0xFFFFu; break;
    case 0x08: ospeedr_ = value; break;
    case 0x0C: pupdr_ = value; break;
    case 0x14: odr_ = static_cast<uint16_t>(value); break;
    case 0x18:  // BSRR: set bits win over reset bits
      odr_ = static_cast<uint16_t>((odr_ & ~(value >> 16)) | (value & 0xFFFFu));
      break;
    case 0x20: afrl_ = value; break;
    case 0x24: afrh_ = value; break;
    case 0x28: odr_ = static_cast<uint16_t>(odr_ & ~value); break;  // BRR
    default: return;
  }
  settle();
  if (moder_ != old_moder)
    for (int pin = 0; pin < 16; ++pin)
      if (((moder_ ^ old_moder) >> (2 * pin)) & 3u)
        for (auto& w : mode_watchers_)
          if (w.mask & (1u << pin)) w.fn(pin);
}

}  // namespace sim
