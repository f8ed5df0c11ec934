// DMA controller, set-up registers only. The board's firmware prepares one
// channel (I2C1 receive) but moves every byte by polling, so no transfer is
// ever started: the channel registers hold what is written while the channel
// is disabled, and the status register never shows a flag.
//
// Not modelled (recorded as violations): enabling a channel, i.e. any
// transfer, and set-up registers written while their channel is enabled.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Rcc;
enum class Gate;

class Dma : public Peripheral {
 public:
  static constexpr int kChannels = 5;

  Dma(Rcc& rcc, Gate gate);

  struct Channel {
    uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
  };
  // Channel 1 to kChannels.
  const Channel& channel(int n) const { return channels_.at(static_cast<std::size_t>(n - 1)); }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  Rcc& rcc_;
  Gate gate_;
  std::array<Channel, kChannels> channels_{};
};

}  // namespace sim
