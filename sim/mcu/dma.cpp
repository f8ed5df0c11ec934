#include "dma.h"

#include <cstdio>
#include <string>

#include "rcc.h"

namespace sim {

namespace {

// Register offsets (RM0360, DMA register map): ISR, IFCR, then five words per
// channel from 0x08 on.
constexpr uint16_t kIsr = 0x00, kIfcr = 0x04, kChannelBase = 0x08, kChannelStride = 0x14;
constexpr uint16_t kCcr = 0x00, kCndtr = 0x04, kCpar = 0x08, kCmar = 0x0C;

constexpr uint32_t kEn = 1u << 0;
constexpr uint32_t kCcrBits = 0x7FFFu;     // EN .. MEM2MEM
constexpr uint32_t kCndtrBits = 0xFFFFu;
constexpr uint32_t kIfcrBits = 0xFFFFFu;   // four clear bits for each of the five channels

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

}  // namespace

Dma::Dma(Rcc& rcc, Gate gate) : rcc_(rcc), gate_(gate) {}

uint32_t Dma::read(uint16_t offset) {
  if (!rcc_.gate(gate_)) {
    violation("read at offset " + std::to_string(offset) + " with the peripheral clock off");
    return 0;
  }
  if (offset == kIsr) return 0;  // no transfer ever runs
  if (offset == kIfcr) return 0;
  if (offset >= kChannelBase && offset < kChannelBase + kChannels * kChannelStride) {
    const Channel& c = channels_[(offset - kChannelBase) / kChannelStride];
    switch ((offset - kChannelBase) % kChannelStride) {
      case kCcr: return c.ccr;
      case kCndtr: return c.cndtr;
      case kCpar: return c.cpar;
      case kCmar: return c.cmar;
      default: break;
    }
  }
  violation("read of unmodelled offset " + std::to_string(offset));
  return 0;
}

void Dma::write(uint16_t offset, uint32_t value) {
  if (!rcc_.gate(gate_)) {
    violation("write of " + hex(value) + " at offset " + std::to_string(offset) + " with the peripheral clock off");
    return;
  }
  if (offset == kIfcr) {
    // Clearing flags that are never set changes nothing.
    if (value & ~kIfcrBits) violation("write of reserved IFCR bits " + hex(value & ~kIfcrBits));
    return;
  }
  if (offset >= kChannelBase && offset < kChannelBase + kChannels * kChannelStride) {
    int n = (offset - kChannelBase) / kChannelStride + 1;
    Channel& c = channels_[static_cast<std::size_t>(n - 1)];
    uint16_t reg = (offset - kChannelBase) % kChannelStride;
    std::string name = "channel " + std::to_string(n);
    if (reg != kCcr && reg <= kCmar && (c.ccr & kEn)) {
      violation(name + " set-up written while the channel is enabled");
      return;
    }
    switch (reg) {
      case kCcr:
        if (value & ~kCcrBits) violation(name + " CCR reserved bits written: " + hex(value));
        if (value & kEn) violation(name + " enabled: DMA transfers are not modelled");
        c.ccr = value & kCcrBits;
        return;
      case kCndtr: c.cndtr = value & kCndtrBits; return;
      case kCpar: c.cpar = value; return;
      case kCmar: c.cmar = value; return;
      default: break;
    }
  }
  violation("write of " + hex(value) + " at unmodelled offset " + std::to_string(offset));
}

}  // namespace sim
