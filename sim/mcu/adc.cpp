#include "adc.h"

#include <algorithm>
#include <cmath>

namespace sim {

void Adc::start() {
  // 239.5 sampling + 12.5 conversion cycles of the 14 MHz ADC clock.
  converting_ = true;
  done_at_ = sched_.now() + 18 * kUs;
  double code = std::round(pa0_volts / vdda * 4095.0);
  dr_ = static_cast<uint32_t>(std::clamp(code, 0.0, 4095.0));
}

uint32_t Adc::read(uint16_t offset) {
  if (offset == 0x00) return conversion_done() ? (1u << 2) : 0u;
  if (offset == 0x40) return dr_;
  return 0;
}

}  // namespace sim
