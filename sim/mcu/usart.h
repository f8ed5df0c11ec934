// USART with the registers the board uses: a transmit holding register and
// shifter paced at the configured bit rate (BRR, written only while UE=0,
// over the kernel clock), a receive data register with RXNE, overrun (or
// overwrite when overrun detection is off) and framing errors when the two
// ends disagree on the rate; TEACK/REACK; the TXE/TC/RXNE interrupt line.
// Frames are 8N1 at 16x oversampling. Not modelled (a write enabling them is
// recorded as a violation): other frame formats, parity, oversampling by 8,
// flow control, LIN, smartcard, IrDA, receiver time-out, mute mode, DMA.
#pragma once

#include <cstdint>
#include <functional>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Nvic;
class Rcc;
enum class Gate;

// A receiver samples a 10-bit frame sent at `rate` correctly while it
// differs from its own `expected` rate by no more than 3.5 %.
inline bool uart_rates_match(double rate, double expected) {
  constexpr double kTolerance = 0.035;
  return rate > 0 && expected > 0 && (rate > expected ? rate - expected : expected - rate) / expected <= kTolerance;
}

// The device at the other end of a serial line.
class UartPeer {
 public:
  virtual ~UartPeer() = default;
  // A byte the MCU sent has fully arrived; `baud` is the rate it was sent at.
  virtual void on_byte_from_mcu(uint8_t byte, double baud) = 0;
};

class Usart : public Peripheral {
 public:
  Usart(Scheduler& sched, Nvic& nvic, Rcc& rcc, Gate gate, int irq, std::function<uint32_t()> kernel_hz);

  void attach(UartPeer* peer) { peer_ = peer; }
  // A byte from the peer has arrived at the receive pin (stop bit done).
  void deliver_from_peer(uint8_t byte, double baud);

  double baud() const;
  Nanos byte_time() const;
  bool tx_idle() const { return !tdr_full_ && !shifting_; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

  // Observers of the line (a logic trace): a frame the MCU starts to send,
  // and a frame from the peer whose stop bit is done, each with its rate.
  std::function<void(uint8_t byte, double baud)> on_tx_frame, on_rx_frame;

  uint64_t overruns() const { return overruns_; }
  uint64_t framing_errors() const { return framing_errors_; }

 private:
  void start_shift();
  void update_irq();

  Scheduler& sched_;
  Nvic& nvic_;
  Rcc& rcc_;
  Gate gate_;
  int irq_;
  std::function<uint32_t()> kernel_hz_;
  UartPeer* peer_ = nullptr;
  uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0;
  uint32_t isr_ = (1u << 7) | (1u << 6);  // TXE and TC after reset
  uint8_t rdr_ = 0, tdr_ = 0;
  bool tdr_full_ = false, shifting_ = false;
  uint64_t overruns_ = 0, framing_errors_ = 0;
};

}  // namespace sim
