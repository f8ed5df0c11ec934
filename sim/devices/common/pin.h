// One pin of one port, as the board's wiring hands it to a model: a model
// names no pins of its own, so the wiring is the one place that says where
// each part connects.
#pragma once

#include <cstdint>
#include <string>

#include "gpio.h"

namespace sim {

struct Pin {
  GpioPort* port;
  int pin;

  uint16_t mask() const { return static_cast<uint16_t>(1u << pin); }
  // "PC13"
  std::string label() const { return std::string("P") + port->name() + std::to_string(pin); }
};

}  // namespace sim
