/*
 * Turns register accesses into 8-bit frames on a simulated bus. A DR write fills the transmit FIFO
 * and tries to start a frame; an alarm one frame time later exchanges the byte with the attached
 * devices, stores the answer in the receive FIFO and starts the next frame, so a filled FIFO
 * drains without further register traffic. Status bits are worked out from the FIFOs and a few
 * flags when asked for, and the interrupt line is set again after register writes, DR reads and
 * finished frames.
 */
#include "spi.h"

#include <cstdio>
#include <string>

#include "nvic.h"
#include "rcc.h"

namespace sim {

namespace {

// Register offsets (RM0360, SPI register map).
constexpr uint16_t kCr1 = 0x00, kCr2 = 0x04, kSr = 0x08, kDr = 0x0C, kCrcpr = 0x10, kRxcrcr = 0x14,
                   kTxcrcr = 0x18;

// CR1
constexpr uint32_t kCpha = 1u << 0, kCpol = 1u << 1, kMstr = 1u << 2;
constexpr unsigned kBrShift = 3;
constexpr uint32_t kBr = 7u << kBrShift, kSpe = 1u << 6, kLsbFirst = 1u << 7, kSsi = 1u << 8, kSsm = 1u << 9;
constexpr uint32_t kCr1Modelled = kCpha | kCpol | kMstr | kBr | kSpe | kLsbFirst | kSsi | kSsm;
constexpr uint32_t kCr1Frame = kCpha | kCpol | kMstr | kBr | kLsbFirst;  // not to change mid-transfer

// CR2
constexpr uint32_t kNssp = 1u << 3, kErrie = 1u << 5, kRxneie = 1u << 6, kTxeie = 1u << 7;
constexpr unsigned kDsShift = 8;
constexpr uint32_t kDs = 0xFu << kDsShift, kDs8Bit = 7u << kDsShift, kFrxth = 1u << 12;
constexpr uint32_t kCr2Modelled = kNssp | kErrie | kRxneie | kTxeie | kDs | kFrxth;
constexpr uint32_t kCr2Reset = kDs8Bit;
constexpr uint32_t kCrcprReset = 7;

// SR
constexpr uint32_t kRxne = 1u << 0, kTxe = 1u << 1, kModf = 1u << 5, kOvr = 1u << 6, kBsy = 1u << 7;
constexpr unsigned kFrlvlShift = 9, kFtlvlShift = 11;

constexpr unsigned kBitsPerFrame = 8;

// Bit 0 is shifted in first and ends up as bit 7, so 0x03 becomes 0xC0.
uint8_t reversed(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>((r << 1) | ((b >> i) & 1u));
  return r;
}

// FIFO level field: empty, a quarter, a half, three quarters or more.
uint32_t level(std::size_t frames) { return frames >= 3 ? 3u : static_cast<uint32_t>(frames); }

}  // namespace

Spi::Spi(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq, std::function<uint32_t()> pclk_hz)
    : sched_(sched), nvic_(nvic), rcc_(rcc), gate_(gate), irq_(irq), pclk_hz_(std::move(pclk_hz)),
      frame_end_(sched, [this] { frame_done(); }), cr2_(kCr2Reset), crcpr_(kCrcprReset) {
  sized_access_ = true;
  // Zero makes frame_time() work the value out again. A frame already on the wire keeps the end
  // time it was given.
  rcc_.on_change([this] { frame_time_ = 0; });
}

// BR=2 gives a divider of 8, so at 48 MHz a frame takes 8 * 8 * 1e9 / 48e6 = 1333 ns, rounded
// down.
Nanos Spi::frame_time() const {
  if (frame_time_) return frame_time_;
  uint32_t hz = pclk_hz_();
  if (!hz) return frame_time_ = kNever;
  uint64_t divider = 2ull << ((cr1_ & kBr) >> kBrShift);
  return frame_time_ = kBitsPerFrame * divider * 1'000'000'000ull / hz;
}

// A master with queued frames is busy even when no clock lets them start; frames queued with SPE
// clear do not count.
bool Spi::busy() const { return shifting_ || ((cr1_ & kSpe) && (cr1_ & kMstr) && !tx_.empty()); }

// Read on every SR access and at every interrupt-line update: kept inline.
[[gnu::always_inline]] inline uint32_t Spi::status() {
  std::size_t rx_threshold = (cr2_ & kFrxth) ? 1 : 2;
  uint32_t sr = 0;
  if (rx_.size() >= rx_threshold) sr |= kRxne;
  // At most two of four slots are used while TXE is set, so a half-word write to DR then always
  // fits.
  if (tx_.size() <= kFifoFrames / 2) sr |= kTxe;
  if (modf_) sr |= kModf;
  if (ovr_) sr |= kOvr;
  if (busy()) sr |= kBsy;
  sr |= level(rx_.size()) << kFrlvlShift;
  sr |= level(tx_.size()) << kFtlvlShift;
  return sr;
}

// The line is a level: it stays asserted until the condition ends or its enable bit is cleared.
void Spi::update_irq() {
  if (!(cr2_ & (kTxeie | kRxneie | kErrie))) {  // polled: no interrupt can be asked for
    nvic_.set_line(irq_, false);
    return;
  }
  uint32_t sr = status();
  bool level = ((cr2_ & kTxeie) && (sr & kTxe)) || ((cr2_ & kRxneie) && (sr & kRxne)) ||
               ((cr2_ & kErrie) && (sr & (kOvr | kModf)));
  nvic_.set_line(irq_, level);
}

uint32_t Spi::read_sized(uint16_t offset, unsigned bytes) {
  if (!rcc_.gate(gate_)) {
    violationf("read at offset %d with the peripheral clock off", offset);
    return 0;
  }
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kSr: {
      // Taken before the flag is cleared, so the read that completes the DR-then-SR sequence still
      // reports OVR.
      uint32_t sr = status();
      if (ovr_dr_read_) ovr_ = ovr_dr_read_ = false;
      modf_sr_read_ = modf_;
      return sr;
    }
    case kDr: {
      uint32_t v = pop_frames(bytes);
      if (ovr_) ovr_dr_read_ = true;
      update_irq();
      return v;
    }
    case kCrcpr: return crcpr_;
    case kRxcrcr:
    case kTxcrcr: return 0;
    default:
      violationf("read of unmodelled offset %d", offset);
      return 0;
  }
}

void Spi::write_sized(uint16_t offset, uint32_t value, unsigned bytes) {
  if (!rcc_.gate(gate_)) {
    violationf("write of 0x%08X at offset %d with the peripheral clock off", unsigned(value), offset);
    return;
  }
  switch (offset) {
    case kCr1: write_cr1(value); break;
    case kCr2: write_cr2(value); break;
    case kSr:
      // Only CRCERR is writable; CRC is not modelled.
      violationf("write of 0x%08X to SR", unsigned(value));
      break;
    case kDr: push_frames(value, bytes); break;
    case kCrcpr:
      if (cr1_ & kSpe) violation("CRCPR written while SPE=1");
      crcpr_ = value & 0xFFFFu;
      break;
    default: violationf("write of 0x%08X at unmodelled offset %d", unsigned(value), offset); break;
  }
  update_irq();
}

// The checks compare with the old cr1_ and so come before the assignment; a violation does not
// stop the new value from being stored. Setting SPE with frames already queued starts the first
// one at once.
void Spi::write_cr1(uint32_t value) {
  if (value & ~kCr1Modelled) violationf("CR1 bits not modelled: 0x%08X", unsigned(value & ~kCr1Modelled));
  if (busy() && ((value ^ cr1_) & kCr1Frame)) violation("frame settings changed during a transfer");
  if (busy() && (cr1_ & kSpe) && !(value & kSpe)) violation("SPE cleared during a transfer");
  if (modf_sr_read_) modf_ = modf_sr_read_ = false;
  // Limits the reports below to the write that sets SPE, not each later write that leaves it set.
  bool enabling = (value & kSpe) && !(cr1_ & kSpe);
  cr1_ = value;
  frame_time_ = 0;  // the baud rate may have changed
  if (!(cr1_ & kSpe)) return;
  if (!(cr1_ & kMstr)) {
    if (enabling) violation("slave mode is not modelled");
    return;
  }
  if (!(cr1_ & kSsm)) {
    if (enabling) violation("hardware NSS is not modelled");
    return;
  }
  if (!(cr1_ & kSsi)) {
    // A master whose (internal) NSS input is low sees another master.
    modf_ = true;
    // Frames stay queued until software sets both bits again.
    cr1_ &= ~(kSpe | kMstr);
    return;
  }
  start_frame();
}

void Spi::write_cr2(uint32_t value) {
  if (value & ~kCr2Modelled) violationf("CR2 bits not modelled: 0x%08X", unsigned(value & ~kCr2Modelled));
  if ((value & kDs) != kDs8Bit) violationf("frame size other than 8 bits: 0x%08X", unsigned(value & kDs));
  if (busy() && ((value ^ cr2_) & (kDs | kFrxth))) violation("data size or FIFO threshold changed during a transfer");
  cr2_ = value;
}

// The low byte goes first: 0x1234 sends 0x34, then 0x12. With three frames already queued, 0x34
// takes the last slot and 0x12 is lost.
void Spi::push_frames(uint32_t value, unsigned bytes) {
  unsigned n = bytes == 1 ? 1 : 2;  // DR is 16 bits wide; a word access acts as a half-word
  for (unsigned i = 0; i < n; ++i) {
    if (tx_.size() >= kFifoFrames) {
      violation("write to DR with the transmit FIFO full: frame lost");
      continue;
    }
    tx_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  start_frame();
}

// The oldest frame lands in the low byte. Missing frames read as zero bits, so an empty FIFO gives
// 0.
uint32_t Spi::pop_frames(unsigned bytes) {
  unsigned n = bytes == 1 ? 1 : 2;
  uint32_t v = 0;
  for (unsigned i = 0; i < n && !rx_.empty(); ++i) {
    v |= static_cast<uint32_t>(rx_.front()) << (8 * i);
    rx_.pop_front();
  }
  return v;
}

void Spi::start_frame() {
  if (shifting_ || tx_.empty() || !(cr1_ & kSpe) || !(cr1_ & kMstr)) return;
  Nanos t = frame_time();
  // The frame stays queued; the next CR1 or DR write tries again.
  if (t == kNever) return;
  shifting_mosi_ = tx_.front();
  // Frees the slot at the start of the frame, so four more frames can wait while this one is on
  // the wire.
  tx_.pop_front();
  shifting_ = true;
  frame_start_ = sched_.now();
  frame_length_ = t;
  frame_end_.set(sched_.now() + t);
}

void Spi::frame_done() {
  bool lsb_first = cr1_ & kLsbFirst;
  // Devices and observer get the byte in wire order: with LSBFIRST, 0x01 from DR is passed on as
  // 0x80, and the answer is mirrored back before it is stored.
  uint8_t wire = lsb_first ? reversed(shifting_mosi_) : shifting_mosi_;
  // The level of an undriven line, so a bus without devices reads 0xFF. Answers of 0xF0 and 0x3C
  // combine to 0x30.
  uint8_t miso = 0xFF;
  for (auto* d : devices_) miso &= d->spi_exchange(wire);
  if (on_frame) on_frame(wire, miso, frame_start_, frame_length_);
  if (lsb_first) miso = reversed(miso);
  ++frames_;
  // Must be cleared before start_frame(), which returns while a frame is shifting.
  shifting_ = false;
  if (rx_.size() >= kFifoFrames) {
    ovr_ = true;  // the new frame is lost
  } else {
    rx_.push_back(miso);
  }
  start_frame();
  // Comes last so that the line reflects both the received frame and the transmit slot that
  // start_frame() may have freed.
  update_irq();
}

}  // namespace sim
