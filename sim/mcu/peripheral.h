// A memory-mapped peripheral as the firmware's register accesses see it.
#pragma once

#include <cstdint>

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual uint32_t read(uint16_t offset) = 0;
  virtual void write(uint16_t offset, uint32_t value) = 0;
};

}  // namespace sim
