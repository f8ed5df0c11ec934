// I2C controller in master mode, at register level, with the bus it drives.
//
// Modelled: CR1 PE (software reset), interrupt enables, analog and digital
// filters; CR2 7-bit SADD, RD_WRN, NBYTES, RELOAD, AUTOEND, START, STOP;
// TIMINGR (refused while PE=1); ISR TXE/TXIS/RXNE/NACKF/STOPF/TC/TCR/BUSY/
// DIR with ICR; TXDR and RXDR; the interrupt line. The bus runs byte by byte
// on the scheduler: start, address with the device's ACK or NACK, data
// bytes, repeated start and stop, each taking the bit times that TIMINGR,
// the filters and the kernel clock give. The master holds SCL low while
// software owes it something (TXIS, a full RXDR, TC, TCR); a NACK ends in an
// automatic stop; a device that stalls holds the bus until PE is cleared.
//
// Not modelled (a write enabling them is recorded as a violation): slave
// mode and own addresses, general call, 10-bit addressing, SMBus and PEC,
// bus time-outs, DMA requests, NOSTRETCH, other masters, arbitration loss
// and bus errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "buses.h"
#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Nvic;
class Rcc;
enum class Gate;

class I2c : public Peripheral {
 public:
  I2c(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq, std::function<uint32_t()> kernel_hz);

  void attach(uint8_t address7, I2cDevice* dev) { devices_[address7] = dev; }
  void detach(uint8_t address7) { devices_.erase(address7); }

  // One SCL period at the current settings, or kNever without a kernel clock.
  Nanos bit_time() const;
  bool busy() const;

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  enum class Phase {
    Idle,
    Address,     // start and address byte on the wire
    Data,        // a data byte on the wire
    WaitTx,      // TXIS: SCL held until TXDR is written
    WaitRx,      // RXDR still full: SCL held until it is read
    WaitTc,      // TC: SCL held until START or STOP
    WaitReload,  // TCR: SCL held until NBYTES is written
    Stopping,
    Stalled,     // a device holds SCL low
  };

  void write_cr1(uint32_t value);
  void write_cr2(uint32_t value);
  void software_reset();
  void begin_address(bool repeated);
  void address_done();
  void next_byte();
  void send_byte();
  void byte_sent(uint8_t byte);
  void byte_received();
  void end_of_count();
  void nacked();
  void stop();
  void stop_done();
  void later(Nanos delay, void (I2c::*step)());
  void update_irq();
  uint32_t nbytes() const;

  Scheduler& sched_;
  Nvic& nvic_;
  Rcc& rcc_;
  Gate gate_;
  int irq_;
  std::function<uint32_t()> kernel_hz_;
  std::map<uint8_t, I2cDevice*> devices_;

  uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, timingr_ = 0, timeoutr_ = 0;
  uint32_t isr_;
  uint8_t txdr_ = 0, rxdr_ = 0;
  uint8_t held_rx_ = 0;  // a received byte waiting for RXDR to be read

  Phase phase_ = Phase::Idle;
  I2cDevice* dev_ = nullptr;  // the addressed device
  uint8_t addr7_ = 0;
  bool reading_ = false;
  uint32_t remaining_ = 0;    // bytes left of the current NBYTES
  bool stop_wanted_ = false;  // STOP written during a byte
  uint64_t epoch_ = 0;        // steps scheduled before a software reset are void
};

}  // namespace sim
