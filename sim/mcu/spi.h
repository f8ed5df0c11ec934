// SPI controller in master mode, at register level, with the devices on its
// bus.
//
// Modelled: CR1 CPHA/CPOL (stored), MSTR, BR, SPE, LSBFIRST, SSM/SSI (a
// master with software NSS and SSI=0 raises a mode fault); CR2 data size
// (8-bit frames only), FRXTH, NSSP (stored: no effect with software NSS),
// interrupt enables; SR RXNE/TXE/OVR/MODF/BSY/FRLVL/FTLVL; DR with the
// 32-bit transmit and receive FIFOs and data packing: a byte access moves
// one frame, a half-word or word access two. RXNE follows the FIFO
// threshold (FRXTH=0 needs two frames). Frames shift out back to back at
// eight SCK periods of PCLK/prescaler each; every device on the bus sees
// the frame when it completes and the MISO lines are wired-AND.
//
// Not modelled (recorded as violations when enabled): slave mode, hardware
// NSS, frame sizes other than 8 bits, CRC, TI mode, bidirectional and
// receive-only modes, DMA requests. Clock polarity and phase are stored but
// not checked against the devices.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "buses.h"
#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Nvic;
class Rcc;
enum class Gate;

class Spi : public Peripheral {
 public:
  Spi(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq, std::function<uint32_t()> pclk_hz);

  void attach(SpiDevice* dev) { devices_.push_back(dev); }

  // One frame on the wire at the current settings, or kNever without a clock.
  Nanos frame_time() const;
  uint64_t frames() const { return frames_; }
  // Observer of the wire (a logic trace): a frame as it was clocked, MSB
  // first, with its start and length; told when the frame is done.
  std::function<void(uint8_t mosi, uint8_t miso, Nanos start, Nanos length)> on_frame;

  uint32_t read(uint16_t offset) override { return read_sized(offset, 4); }
  void write(uint16_t offset, uint32_t value) override { write_sized(offset, value, 4); }
  uint32_t read_sized(uint16_t offset, unsigned bytes) override;
  void write_sized(uint16_t offset, uint32_t value, unsigned bytes) override;

 private:
  static constexpr std::size_t kFifoFrames = 4;  // 32 bits of 8-bit frames

  uint32_t status();
  void write_cr1(uint32_t value);
  void write_cr2(uint32_t value);
  void push_frames(uint32_t value, unsigned bytes);
  uint32_t pop_frames(unsigned bytes);
  void start_frame();
  void frame_done();
  bool busy() const;
  void update_irq();

  // A FIFO of up to kFifoFrames frames.
  class Fifo {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t front() const { return frames_[head_]; }
    void push_back(uint8_t b) { frames_[(head_ + size_++) % kFifoFrames] = b; }
    void pop_front() {
      head_ = (head_ + 1) % kFifoFrames;
      --size_;
    }

   private:
    std::array<uint8_t, kFifoFrames> frames_{};
    std::size_t head_ = 0, size_ = 0;
  };

  Scheduler& sched_;
  Nvic& nvic_;
  Rcc& rcc_;
  Gate gate_;
  int irq_;
  std::function<uint32_t()> pclk_hz_;
  mutable Nanos frame_time_ = 0;  // frame_time() until CR1 or the clocks change; 0: to work out
  Nanos frame_start_ = 0;
  Nanos frame_length_ = 0;
  uint8_t shifting_mosi_ = 0;         // the frame on the wire
  Scheduler::Alarm frame_end_;
  std::vector<SpiDevice*> devices_;

  uint32_t cr1_ = 0;
  uint32_t cr2_;
  uint32_t crcpr_;
  Fifo tx_, rx_;
  bool shifting_ = false;
  bool ovr_ = false, modf_ = false;
  bool ovr_dr_read_ = false;  // OVR clears on a DR read followed by an SR read
  bool modf_sr_read_ = false; // MODF clears on an SR access followed by a CR1 write
  uint64_t frames_ = 0;
};

}  // namespace sim
