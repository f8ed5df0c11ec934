/*
 * Simulates a serial port that moves whole bytes rather than bits. A byte written to TDR passes to
 * the shifter, and a callback one frame time later hands it to the peer and starts the next
 * waiting byte. Incoming bytes are checked against the enables and the baud rate before they reach
 * RDR. Both directions record their state in isr_, from which, with the CR1 enables, the interrupt
 * line is derived.
 */
#include "usart.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "nvic.h"
#include "rcc.h"

namespace sim {

namespace {
// Register offsets (RM0360, USART register map).
constexpr uint16_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10, kRtor = 0x14, kRqr = 0x18,
                   kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28;
// CR1
constexpr uint32_t kUE = 1u << 0, kRE = 1u << 2, kTE = 1u << 3, kRXNEIE = 1u << 5, kTCIE = 1u << 6, kTXEIE = 1u << 7;
constexpr uint32_t kCr1Modelled = kUE | kRE | kTE | kRXNEIE | kTCIE | kTXEIE;
// CR3
constexpr uint32_t kOVRDIS = 1u << 12, kDDRE = 1u << 13;
constexpr uint32_t kCr3Modelled = kOVRDIS | kDDRE;  // DDRE has no effect without DMA
// ISR
constexpr uint32_t kPE = 1u << 0, kFE = 1u << 1, kNF = 1u << 2, kORE = 1u << 3, kIDLE = 1u << 4, kRXNE = 1u << 5,
                   kTC = 1u << 6, kTXE = 1u << 7, kTEACK = 1u << 21, kREACK = 1u << 22;
// ICR: PECF, FECF, NCF, ORECF, IDLECF, TCCF, and the clear bits of the
// features not modelled here, whose flags are never set.
constexpr uint32_t kLBDCF = 1u << 8, kCTSCF = 1u << 9, kRTOCF = 1u << 11, kEOBCF = 1u << 12, kCMCF = 1u << 17,
                   kWUCF = 1u << 20;
constexpr uint32_t kIcrKnown = kPE | kFE | kNF | kORE | kIDLE | kTC | kLBDCF | kCTSCF | kRTOCF | kEOBCF | kCMCF | kWUCF;
constexpr uint32_t kBrrBits = 0xFFFFu;

}  // namespace

Usart::Usart(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq, std::function<uint32_t()> kernel_hz)
    : sched_(sched), nvic_(nvic), rcc_(rcc), gate_(gate), irq_(irq), kernel_hz_(std::move(kernel_hz)) {}

// BRR=5000 at 48 MHz gives 9600 baud. A zero BRR or a stopped clock gives 0, which byte_time()
// turns into kNever.
double Usart::baud() const {
  uint32_t hz = kernel_hz_();
  return brr_ ? static_cast<double>(hz) / brr_ : 0.0;
}

// Ten bits per frame: start, eight data bits and stop. At 9600 baud that is 1,041,667 ns.
Nanos Usart::byte_time() const {
  double b = baud();
  return b > 0 ? static_cast<Nanos>(std::llround(10.0 * 1e9 / b)) : kNever;
}

void Usart::deliver_from_peer(uint8_t byte, double peer_baud) {
  // Comes before the checks, so the observer also sees frames that the receiver ignores.
  if (on_rx_frame) on_rx_frame(byte, peer_baud);
  if (!(cr1_ & kUE) || !(cr1_ & kRE) || !rcc_.gate(gate_)) return;
  double mine = baud();
  if (mine <= 0) return;
  if (!uart_rates_match(mine, peer_baud)) {
    // The receiver samples the wrong bits: some garbage byte and a framing error.
    ++framing_errors_;
    isr_ |= kFE;
    // A fixed formula keeps runs repeatable: 0x00 becomes 0xAE. The byte still goes on to the RDR
    // handling below.
    byte = static_cast<uint8_t>((byte * 37u + 11u) ^ 0xA5u);
  }
  // The previous byte is still unread. OVRDIS lets the new one replace it; otherwise the old one
  // is kept.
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

// Does nothing while a byte is shifting or TDR is empty. Emptying TDR sets TXE at once, so a
// second byte can wait while the first is on the wire.
void Usart::start_shift() {
  if (shifting_ || !tdr_full_) return;
  uint8_t b = tdr_;
  tdr_full_ = false;
  shifting_ = true;
  isr_ |= kTXE;
  isr_ &= ~kTC;
  double rate = baud();
  if (on_tx_frame) on_tx_frame(b, rate);
  // The byte and rate are captured by value, since TDR and BRR may be rewritten before the frame
  // ends.
  sched_.after(byte_time(), [this, b, rate] {
    shifting_ = false;
    if (peer_) peer_->on_byte_from_mcu(b, rate);
    // TC rises only when no byte follows, so it stays clear throughout a back-to-back sequence.
    if (tdr_full_) start_shift();
    else isr_ |= kTC;
    update_irq();
  });
  update_irq();
}

// ORE shares RXNEIE, so after an overrun reading RDR alone does not release the line; ORECF must
// be written too.
void Usart::update_irq() {
  bool level = ((cr1_ & kRXNEIE) && (isr_ & (kRXNE | kORE))) || ((cr1_ & kTXEIE) && (isr_ & kTXE)) ||
               ((cr1_ & kTCIE) && (isr_ & kTC));
  nvic_.set_line(irq_, level);
}

uint32_t Usart::read(uint16_t offset) {
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kCr3: return cr3_;
    case kBrr: return brr_;
    case kIsr: return isr_;
    case kRdr: {
      isr_ &= ~kRXNE;
      update_irq();
      return rdr_;
    }
    case kTdr: return tdr_;
    case kGtpr:
    case kRtor: return 0;
    default:
      violationf("read of unmodelled offset %d", offset);
      return 0;
  }
}

void Usart::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case kCr1:
      // Frame format, oversampling, idle/parity interrupts, mute mode and
      // the rest are not modelled: frames are 8N1 at 16x oversampling.
      if (value & ~kCr1Modelled) violationf("CR1 bits not modelled: 0x%08X", unsigned(value & ~kCr1Modelled));
      cr1_ = value;
      // The enable acknowledges follow TE and RE while the USART is enabled.
      isr_ &= ~(kTEACK | kREACK);
      if (cr1_ & kUE) {
        if (cr1_ & kTE) isr_ |= kTEACK;
        if (cr1_ & kRE) isr_ |= kREACK;
      }
      break;
    case kCr2:
      if (value) violationf("CR2 settings not modelled (stop bits, LIN, address, swaps): 0x%08X", unsigned(value));
      cr2_ = value;
      break;
    case kCr3:
      if (value & ~kCr3Modelled) violationf("CR3 bits not modelled: 0x%08X", unsigned(value & ~kCr3Modelled));
      cr3_ = value;
      break;
    case kBrr:
      // The divider has to be set before UE, or with UE cleared again.
      if (cr1_ & kUE) {
        violation("BRR written while UE=1 (ignored)");
        break;
      }
      if (value & ~kBrrBits) violationf("BRR reserved bits written: 0x%08X", unsigned(value));
      brr_ = value & kBrrBits;
      break;
    case kIcr:
      if (value & ~kIcrKnown) violationf("write of reserved ICR bits 0x%08X", unsigned(value & ~kIcrKnown));
      // RXNE and TXE are left out because they follow RDR and TDR accesses. Known bits of
      // unmodelled features are accepted without effect.
      isr_ &= ~(value & (kPE | kFE | kNF | kORE | kIDLE | kTC));
      break;
    case kTdr:
      // Otherwise the byte is dropped without a violation. A write while TDR is still full
      // replaces the waiting byte.
      if ((cr1_ & kUE) && (cr1_ & kTE) && rcc_.gate(gate_)) {
        tdr_ = static_cast<uint8_t>(value);
        tdr_full_ = true;
        // Must precede start_shift(), which sets TXE again at once when the shifter is idle; the
        // other order would leave TXE clear with TDR empty.
        isr_ &= ~kTXE;
        start_shift();
      }
      break;
    case kGtpr:
    case kRtor:
    case kRqr:
      if (value) violationf("write of 0x%08X to a register not modelled (offset %d)", unsigned(value), offset);
      break;
    default: violationf("write of 0x%08X at unmodelled offset %d", unsigned(value), offset); break;
  }
  update_irq();
}

}  // namespace sim
