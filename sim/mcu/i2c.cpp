#include "i2c.h"

#include <cstdio>
#include <string>

#include "nvic.h"
#include "rcc.h"

namespace sim {

namespace {

// Register offsets (RM0360, I2C register map).
constexpr uint16_t kCr1 = 0x00, kCr2 = 0x04, kOar1 = 0x08, kOar2 = 0x0C, kTimingr = 0x10, kTimeoutr = 0x14,
                   kIsr = 0x18, kIcr = 0x1C, kPecr = 0x20, kRxdr = 0x24, kTxdr = 0x28;

// CR1
constexpr uint32_t kPe = 1u << 0, kTxie = 1u << 1, kRxie = 1u << 2, kNackie = 1u << 4, kStopie = 1u << 5,
                   kTcie = 1u << 6, kErrie = 1u << 7;
constexpr unsigned kDnfShift = 8;
constexpr uint32_t kDnf = 0xFu << kDnfShift, kAnfoff = 1u << 12;
constexpr uint32_t kCr1Modelled = kPe | kTxie | kRxie | kNackie | kStopie | kTcie | kErrie | kDnf | kAnfoff;
constexpr uint32_t kCr1Filters = kDnf | kAnfoff;

// CR2
constexpr uint32_t kSadd = 0x3FFu, kRdWrn = 1u << 10, kStart = 1u << 13, kStop = 1u << 14;
constexpr unsigned kSadd7Shift = 1;  // a 7-bit address sits in SADD[7:1]
constexpr uint32_t kSadd7 = 0x7Fu;
constexpr unsigned kNbytesShift = 16;
constexpr uint32_t kNbytes = 0xFFu << kNbytesShift, kReload = 1u << 24, kAutoend = 1u << 25;
constexpr uint32_t kCr2Modelled = kSadd | kRdWrn | kStart | kStop | kNbytes | kReload | kAutoend;

// OAR1, OAR2, TIMEOUTR enables; TIMINGR fields
constexpr uint32_t kOa1en = 1u << 15, kOa2en = 1u << 15, kTimoutEn = 1u << 15, kTextEn = 1u << 31;
constexpr unsigned kPrescShift = 28, kSclhShift = 8, kScllShift = 0;
constexpr uint32_t kTimingrReserved = 0xFu << 24;

// ISR and ICR
constexpr uint32_t kTxe = 1u << 0, kTxis = 1u << 1, kRxne = 1u << 2, kNackf = 1u << 4, kStopf = 1u << 5,
                   kTc = 1u << 6, kTcr = 1u << 7, kBerr = 1u << 8, kArlo = 1u << 9, kOvr = 1u << 10,
                   kBusy = 1u << 15, kDir = 1u << 16;
// ICR clear bits of flags this model never sets: address match, PEC error,
// time-out, SMBus alert.
constexpr uint32_t kAddrcf = 1u << 3, kPeccf = 1u << 11, kTimoutcf = 1u << 12, kAlertcf = 1u << 13;
constexpr uint32_t kIcrKnown = kAddrcf | kNackf | kStopf | kBerr | kArlo | kOvr | kPeccf | kTimoutcf | kAlertcf;

// SCL edges pass the synchroniser (2 to 3 kernel clocks, plus the digital
// filter) and, when on, the analog filter (50 ns minimum in the datasheet).
constexpr uint32_t kSyncCycles = 2;
constexpr Nanos kAnalogFilterNs = 50;
// Bit times a start, repeated start or stop condition occupies the bus.
constexpr unsigned kConditionBits = 1;
constexpr unsigned kByteBits = 9;  // eight data bits and the acknowledge

}  // namespace

I2c::I2c(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq, std::function<uint32_t()> kernel_hz)
    : sched_(sched), nvic_(nvic), rcc_(rcc), gate_(gate), irq_(irq), kernel_hz_(std::move(kernel_hz)),
      isr_(kTxe) {}

Nanos I2c::bit_time() const {
  uint32_t hz = kernel_hz_();
  if (!hz) return kNever;
  uint64_t presc = (timingr_ >> kPrescShift) & 0xFu;
  uint64_t sclh = (timingr_ >> kSclhShift) & 0xFFu;
  uint64_t scll = (timingr_ >> kScllShift) & 0xFFu;
  uint64_t sync = kSyncCycles + ((cr1_ & kDnf) >> kDnfShift);
  uint64_t cycles = (presc + 1) * (scll + 1 + sclh + 1) + 2 * sync;
  Nanos filter = (cr1_ & kAnfoff) ? 0 : 2 * kAnalogFilterNs;
  return cycles * 1'000'000'000ull / hz + filter;
}

bool I2c::busy() const { return isr_ & kBusy; }

uint32_t I2c::nbytes() const { return (cr2_ & kNbytes) >> kNbytesShift; }

void I2c::later(Nanos bits, void (I2c::*step)()) {
  Nanos bit = bit_time();
  if (bit == kNever) return;  // no kernel clock: the bus stands still
  sched_.after(bits * bit, [this, step, epoch = epoch_] {
    if (epoch == epoch_) (this->*step)();
  });
}

void I2c::update_irq() {
  bool level = ((cr1_ & kTxie) && (isr_ & kTxis)) || ((cr1_ & kRxie) && (isr_ & kRxne)) ||
               ((cr1_ & kNackie) && (isr_ & kNackf)) || ((cr1_ & kStopie) && (isr_ & kStopf)) ||
               ((cr1_ & kTcie) && (isr_ & (kTc | kTcr))) || ((cr1_ & kErrie) && (isr_ & (kBerr | kArlo | kOvr)));
  nvic_.set_line(irq_, level);
}

uint32_t I2c::read(uint16_t offset) {
  if (!rcc_.gate(gate_)) {
    violationf("read at offset %d with the peripheral clock off", offset);
    return 0;
  }
  switch (offset) {
    case kCr1: return cr1_;
    case kCr2: return cr2_;
    case kOar1: return oar1_;
    case kOar2: return oar2_;
    case kTimingr: return timingr_;
    case kTimeoutr: return timeoutr_;
    case kIsr: return isr_ | (reading_ && phase_ != Phase::Idle ? kDir : 0u);
    case kPecr: return 0;
    case kRxdr: {
      uint8_t v = rxdr_;
      isr_ &= ~kRxne;
      if (phase_ == Phase::WaitRx) {
        rxdr_ = held_rx_;
        isr_ |= kRxne;
        next_byte();
      }
      update_irq();
      return v;
    }
    case kTxdr: return txdr_;
    default:
      violationf("read of unmodelled offset %d", offset);
      return 0;
  }
}

void I2c::write(uint16_t offset, uint32_t value) {
  if (!rcc_.gate(gate_)) {
    violationf("write of 0x%08X at offset %d with the peripheral clock off", unsigned(value), offset);
    return;
  }
  switch (offset) {
    case kCr1: write_cr1(value); break;
    case kCr2: write_cr2(value); break;
    case kOar1:
      if (value & kOa1en) violation("own address 1 enabled: slave mode is not modelled");
      oar1_ = value;
      break;
    case kOar2:
      if (value & kOa2en) violation("own address 2 enabled: slave mode is not modelled");
      oar2_ = value;
      break;
    case kTimingr:
      if (cr1_ & kPe) {
        violation("TIMINGR written while PE=1 (ignored)");
        break;
      }
      if (value & kTimingrReserved) violationf("TIMINGR reserved bits written: 0x%08X", unsigned(value));
      timingr_ = value & ~kTimingrReserved;
      break;
    case kTimeoutr:
      if (value & (kTimoutEn | kTextEn)) violation("bus time-out detection is not modelled");
      timeoutr_ = value;
      break;
    case kIsr:
      // Only TXE is writable here (to flush TXDR); TXIS only with NOSTRETCH.
      if (value & ~kTxe) violationf("write of read-only ISR bits 0x%08X", unsigned(value & ~kTxe));
      if (value & kTxe) isr_ |= kTxe;
      break;
    case kIcr:
      if (value & ~kIcrKnown) violationf("write of reserved ICR bits 0x%08X", unsigned(value & ~kIcrKnown));
      isr_ &= ~(value & kIcrKnown);
      break;
    case kTxdr:
      if (!(isr_ & kTxe)) {
        violation("TXDR written while it still holds a byte (TXE=0)");
        break;
      }
      txdr_ = static_cast<uint8_t>(value);
      isr_ &= ~(kTxe | kTxis);
      if (phase_ == Phase::WaitTx) send_byte();
      break;
    default: violationf("write of 0x%08X at unmodelled offset %d", unsigned(value), offset); break;
  }
  update_irq();
}

void I2c::write_cr1(uint32_t value) {
  if (value & ~kCr1Modelled) violationf("CR1 bits not modelled: 0x%08X", unsigned(value & ~kCr1Modelled));
  if ((cr1_ & kPe) && ((value ^ cr1_) & kCr1Filters)) {
    violation("filter settings changed while PE=1 (ignored)");
    value = (value & ~kCr1Filters) | (cr1_ & kCr1Filters);
  }
  bool was_on = cr1_ & kPe;
  cr1_ = value;
  if (was_on && !(value & kPe)) software_reset();
}

// PE=0 releases the lines and returns the state machines and flags to their
// reset state; a transfer under way is abandoned.
void I2c::software_reset() {
  ++epoch_;
  isr_ = kTxe;
  cr2_ &= ~(kStart | kStop);
  phase_ = Phase::Idle;
  dev_ = nullptr;
  stop_wanted_ = false;
}

void I2c::write_cr2(uint32_t value) {
  if (value & ~kCr2Modelled) violationf("CR2 bits not modelled: 0x%08X", unsigned(value & ~kCr2Modelled));
  if (!(cr1_ & kPe)) {
    // The control bits act only on an enabled controller.
    cr2_ = value & ~(kStart | kStop);
    return;
  }
  uint32_t old = cr2_;
  bool start = value & kStart;
  bool stop_req = value & kStop;
  switch (phase_) {
    case Phase::Idle:
      cr2_ = value & ~kStop;
      if (stop_req) violation("STOP written with no transfer under way");
      if (start) begin_address(false);
      break;
    case Phase::WaitTc:
      cr2_ = value;
      if (start) {
        isr_ &= ~kTc;
        cr2_ &= ~kStop;
        begin_address(true);
      } else if (stop_req) {
        isr_ &= ~kTc;
        stop();
      }
      break;
    case Phase::WaitReload:
      cr2_ = (old & (kSadd | kRdWrn)) | (value & ~(kSadd | kRdWrn | kStart));
      if ((value ^ old) & (kSadd | kRdWrn)) violation("address or direction changed in the middle of a transfer");
      if (start) violation("START written while waiting for NBYTES to be reloaded");
      if (stop_req) {
        isr_ &= ~kTcr;
        stop();
      } else if (nbytes() > 0) {
        isr_ &= ~kTcr;
        remaining_ = nbytes();
        next_byte();
      }
      break;
    case Phase::Stalled:
    case Phase::Stopping:
    case Phase::Address:
    case Phase::Data:
    case Phase::WaitTx:
    case Phase::WaitRx:
      if (start) violation("START written while a transfer is under way");
      if ((value ^ old) & (kSadd | kRdWrn | kNbytes))
        violation("address, direction or NBYTES changed while a transfer is under way");
      cr2_ = (old & ~(kReload | kAutoend)) | (value & (kReload | kAutoend));
      if (stop_req && phase_ != Phase::Stopping && phase_ != Phase::Stalled) {
        cr2_ |= kStop;
        stop_wanted_ = true;
        if (phase_ == Phase::WaitTx || phase_ == Phase::WaitRx) stop();
      }
      break;
  }
}

void I2c::begin_address(bool repeated) {
  isr_ |= kBusy;
  uint8_t addr7 = static_cast<uint8_t>((cr2_ >> kSadd7Shift) & kSadd7);
  if (repeated && dev_ && addr7 != addr7_) {
    // The device addressed before is left by the repeated start.
    dev_->i2c_stop();
    dev_ = nullptr;
  }
  addr7_ = addr7;
  reading_ = cr2_ & kRdWrn;
  phase_ = Phase::Address;
  later(kConditionBits + kByteBits, &I2c::address_done);
}

void I2c::address_done() {
  cr2_ &= ~kStart;
  auto it = devices_.find(addr7_);
  dev_ = it == devices_.end() ? nullptr : it->second;
  if (!dev_) return nacked();
  switch (dev_->i2c_start(reading_)) {
    case I2cAck::Stall: phase_ = Phase::Stalled; return;
    case I2cAck::Nack: return nacked();
    case I2cAck::Ack: break;
  }
  remaining_ = nbytes();
  next_byte();
}

void I2c::next_byte() {
  if (stop_wanted_) return stop();
  if (remaining_ == 0) return end_of_count();
  if (reading_) {
    phase_ = Phase::Data;
    later(kByteBits, &I2c::byte_received);
  } else if (!(isr_ & kTxe)) {
    send_byte();
  } else {
    phase_ = Phase::WaitTx;
    isr_ |= kTxis;
    update_irq();
  }
}

void I2c::send_byte() {
  uint8_t byte = txdr_;
  isr_ |= kTxe;
  isr_ &= ~kTxis;
  phase_ = Phase::Data;
  Nanos bit = bit_time();
  if (bit == kNever) return;
  sched_.after(kByteBits * bit, [this, byte, epoch = epoch_] {
    if (epoch == epoch_) byte_sent(byte);
  });
}

void I2c::byte_sent(uint8_t byte) {
  switch (dev_->i2c_write(byte)) {
    case I2cAck::Stall: phase_ = Phase::Stalled; return;
    case I2cAck::Nack: return nacked();
    case I2cAck::Ack: break;
  }
  --remaining_;
  next_byte();
}

void I2c::byte_received() {
  // The master acknowledges every byte but the last one before a stop or
  // repeated start.
  bool last = remaining_ == 1 && !(cr2_ & kReload);
  uint8_t byte = dev_->i2c_read(last);
  --remaining_;
  if (isr_ & kRxne) {
    held_rx_ = byte;
    phase_ = Phase::WaitRx;
    return;
  }
  rxdr_ = byte;
  isr_ |= kRxne;
  update_irq();
  next_byte();
}

void I2c::end_of_count() {
  if (cr2_ & kReload) {
    phase_ = Phase::WaitReload;
    isr_ |= kTcr;
  } else if (cr2_ & kAutoend) {
    return stop();
  } else {
    phase_ = Phase::WaitTc;
    isr_ |= kTc;
  }
  update_irq();
}

// In master mode a NACK makes the controller send a stop by itself.
void I2c::nacked() {
  isr_ |= kNackf;
  update_irq();
  stop();
}

void I2c::stop() {
  phase_ = Phase::Stopping;
  stop_wanted_ = false;
  later(kConditionBits, &I2c::stop_done);
}

void I2c::stop_done() {
  if (dev_) dev_->i2c_stop();
  dev_ = nullptr;
  phase_ = Phase::Idle;
  cr2_ &= ~kStop;
  isr_ = (isr_ | kStopf) & ~kBusy;
  update_irq();
}

}  // namespace sim
