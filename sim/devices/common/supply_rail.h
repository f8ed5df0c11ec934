// A switched supply rail of the board as a device on it sees it: the rail's
// regulator is enabled by a microcontroller pin (active high) and has a
// pull-down on its enable, so the rail is up only while that pin is an output
// driving high. The device's own decoupling holds it up for `hold_up` after
// the rail drops, so a glitch shorter than that (the pin set-up driving every
// output low for a few microseconds) does not reset it; a longer loss does.
//
// Left out: rise and fall times, brown-out levels, current draw.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "gpio.h"
#include "scheduler.h"

namespace sim {

class SupplyRail {
 public:
  static constexpr Nanos kDefaultHoldUp = 1 * kMs;

  // Follows the enable pin `pin` of `port`.
  SupplyRail(Scheduler& sched, GpioPort& port, int pin, Nanos hold_up = kDefaultHoldUp);
  SupplyRail(const SupplyRail&) = delete;
  SupplyRail& operator=(const SupplyRail&) = delete;

  // Whether the device has power now (true during the hold-up).
  bool powered() const { return powered_; }
  // Called with true when power comes up and false when it is lost.
  void on_change(std::function<void(bool)> fn) { listeners_.push_back(std::move(fn)); }

 private:
  bool enabled() const;
  void pin_changed();
  void set(bool on);

  Scheduler& sched_;
  GpioPort& port_;
  int pin_;
  Nanos hold_up_;
  bool powered_ = false;
  uint64_t generation_ = 0;
  std::vector<std::function<void(bool)>> listeners_;
};

}  // namespace sim
