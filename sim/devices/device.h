// What every device model shares: a name and a log of protocol and timing
// violations that tests can query. A model starts in its chip's power-on
// state; one with a register file returns to it through
// RegisterDevice::reset(). Models never print; they see the board only
// through pins, buses and serial lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scheduler.h"

namespace sim {

struct Violation {
  Nanos time;
  std::string what;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string_view name() const = 0;

  const std::vector<Violation>& violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }

 protected:
  void violation(Nanos t, std::string what) { violations_.push_back({t, std::move(what)}); }

 private:
  std::vector<Violation> violations_;
};

}  // namespace sim
