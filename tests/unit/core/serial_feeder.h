// Sends bytes to a USART of the simulated board as a device at 115200 baud
// would: back to back within a burst, bursts separated by chosen gaps.
#pragma once

#include <string>
#include <vector>

#include "mcu.h"

namespace test {

struct Burst {
  std::string bytes;
  sim::Nanos gap_before = 0;
};

inline void feed(sim::Mcu& mcu, sim::Usart& usart, const std::vector<Burst>& bursts, double baud = 115200.0) {
  const sim::Nanos byte_time = static_cast<sim::Nanos>(10e9 / baud);
  sim::Nanos t = mcu.now();
  for (const auto& b : bursts) {
    t += b.gap_before;
    for (char c : b.bytes) {
      t += byte_time;
      mcu.sched.at(t, [&usart, c, baud] { usart.deliver_from_peer(static_cast<uint8_t>(c), baud); });
    }
  }
}

}  // namespace test
