// How long the board slept in STOP mode and how long it was awake: the
// figures a user judges the battery life from. Follows the clock tree's STOP
// state, logs each sleep and wake-up ("SLEEP" lines, naming the EXTI line
// that woke the chip) and keeps the totals of the run.
#pragma once

#include <cstdint>
#include <string>

#include "board/event_log.h"
#include "mcu.h"

namespace sim {

class SleepMeter {
 public:
  struct Totals {
    Nanos awake = 0, asleep = 0;
    uint64_t sleeps = 0;
  };

  SleepMeter(Mcu& mcu, EventLog& log);
  SleepMeter(const SleepMeter&) = delete;
  SleepMeter& operator=(const SleepMeter&) = delete;

  bool asleep() const { return asleep_; }
  // Up to the present moment.
  Totals totals() const;
  // "awake 62.892 s, asleep 137.111 s (68.6 %), 1 sleep"
  std::string summary() const;

 private:
  void clock_changed();
  std::string wake_source() const;

  Mcu& mcu_;
  EventLog& log_;
  bool asleep_ = false;
  Nanos since_ = 0;  // start of the present state
  Totals done_;      // the states already ended
};

}  // namespace sim
