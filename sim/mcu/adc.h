// The ADC as the board uses it: one software-started conversion of channel 0
// (PA0) at a time, 12-bit right-aligned, with the conversion time of the
// 239.5-cycle sampling at the 14 MHz ADC clock. The input voltage is set by
// the board's models.
#pragma once

#include <cstdint>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Adc : public Peripheral {
 public:
  explicit Adc(Scheduler& sched) : sched_(sched) {}

  // Voltage at PA0 (channel 0), set by the board.
  double pa0_volts = 0.0;
  double vdda = 3.3;

  void start();
  bool conversion_done() const { return converting_ && sched_.now() >= done_at_; }
  Nanos done_at() const { return done_at_; }
  uint32_t data() const { return dr_; }
  void stop() { converting_ = false; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t, uint32_t) override {}

 private:
  Scheduler& sched_;
  bool converting_ = false;
  Nanos done_at_ = 0;
  uint32_t dr_ = 0;
};

}  // namespace sim
