#include "usart.h"

#include <cmath>

#include "nvic.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kUE = 1u << 0, kRE = 1u << 2, kTE = 1u << 3, kRXNEIE = 1u << 5, kTCIE = 1u << 6, kTXEIE = 1u << 7;
constexpr uint32_t kFE = 1u << 1, kORE = 1u << 3, kRXNE = 1u << 5, kTC = 1u << 6, kTXE = 1u << 7;
constexpr uint32_t kOVRDIS = 1u << 12;
// Beyond this rate mismatch a 10-bit frame is no longer sampled correctly.
constexpr double kBaudTolerance = 0.035;
}  // namespace

Usart::Usart(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq, std::function<uint32_t()> kernel_hz)
    : sched_(sched), nvic_(nvic), rcc_(rcc), gate_(gate), irq_(irq), kernel_hz_(std::move(kernel_hz)) {}

double Usart::baud() const {
  uint32_t hz = kernel_hz_();
  return brr_ ? static_cast<double>(hz) / brr_ : 0.0;
}

Nanos Usart::byte_time() const {
  double b = baud();
  return b > 0 ? static_cast<Nanos>(std::llround(10.0 * 1e9 / b)) : kNever;
}

void Usart::deliver_from_peer(uint8_t byte, double peer_baud) {
  if (on_rx_frame) on_rx_frame(byte, peer_baud);
  if (!(cr1_ & kUE) || !(cr1_ & kRE) || !rcc_.gate(gate_)) return;
  double mine = baud();
  if (mine <= 0) return;
  if (std::fabs(mine - peer_baud) / peer_baud > kBaudTolerance) {
    // The receiver samples the wrong bits: some garbage byte and a framing error.
    ++framing_errors_;
    isr_ |= kFE;
    byte = static_cast<uint8_t>((byte * 37u + 11u) ^ 0xA5u);
  }
  if (isr_ & kRXNE) {
    if (cr3_ & kOVRDIS) {
      rdr_ = byte;
    } else {
      ++overruns_;
      isr_ |= kORE;  // the new byte is lost
    }
  } else {
    rdr_ = byte;
    isr_ |= kRXNE;
  }
  update_irq();
}

void Usart::start_shift() {
  if (shifting_ || !tdr_full_) return;
  uint8_t b = tdr_;
  tdr_full_ = false;
  shifting_ = true;
  isr_ |= kTXE;
  isr_ &= ~kTC;
  double rate = baud();
  if (on_tx_frame) on_tx_frame(b, rate);
  sched_.after(byte_time(), [this, b, rate] {
    shifting_ = false;
    if (peer_) peer_->on_byte_from_mcu(b, rate);
    if (tdr_full_) start_shift();
    else isr_ |= kTC;
    update_irq();
  });
  update_irq();
}

void Usart::update_irq() {
  bool level = ((cr1_ & kRXNEIE) && (isr_ & (kRXNE | kORE))) || ((cr1_ & kTXEIE) && (isr_ & kTXE)) ||
               ((cr1_ & kTCIE) && (isr_ & kTC));
  nvic_.set_line(irq_, level);
}

uint32_t Usart::read(uint16_t offset) {
  switch (offset) {
    case 0x00: return cr1_;
    case 0x04: return cr2_;
    case 0x08: return cr3_;
    case 0x0C: return brr_;
    case 0x1C: return isr_;
    case 0x24: {
      isr_ &= ~kRXNE;
      update_irq();
      return rdr_;
    }
    case 0x28: return tdr_;
    default: return 0;
  }
}

void Usart::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case 0x00: cr1_ = value; break;
    case 0x04: cr2_ = value; break;
    case 0x08: cr3_ = value; break;
    case 0x0C: brr_ = value & 0xFFFFu; break;
    case 0x20: isr_ &= ~(value & (kFE | kORE | kTC | 0x1Fu)); break;  // ICR
    case 0x28:
      if ((cr1_ & kUE) && (cr1_ & kTE) && rcc_.gate(gate_)) {
        tdr_ = static_cast<uint8_t>(value);
        tdr_full_ = true;
        isr_ &= ~kTXE;
        start_shift();
      }
      break;
    default: break;
  }
  update_irq();
}

}  // namespace sim
