#include "devices/common/supply_rail.h"

namespace sim {

SupplyRail::SupplyRail(Scheduler& sched, GpioPort& port, int pin, Nanos hold_up)
    : sched_(sched), port_(port), pin_(pin), hold_up_(hold_up) {
  powered_ = enabled();
  auto mask = static_cast<uint16_t>(1u << pin);
  port.watch(mask, [this](int, bool) { pin_changed(); });
  port.watch_mode(mask, [this](int) { pin_changed(); });
}

bool SupplyRail::enabled() const { return port_.mode(pin_) == 1 && port_.level(pin_); }

void SupplyRail::pin_changed() {
  uint64_t gen = ++generation_;
  if (enabled()) {
    set(true);
    return;
  }
  if (!powered_) return;
  sched_.after(hold_up_, [this, gen] {
    if (gen == generation_ && !enabled()) set(false);
  });
}

void SupplyRail::set(bool on) {
  if (on == powered_) return;
  powered_ = on;
  for (auto& fn : listeners_) fn(on);
}

}  // namespace sim
