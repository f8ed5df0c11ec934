#include "devices/indicators/indicators.h"

namespace sim {

namespace {
// The LEDs and the backlight draw what their series resistors let through.
// Board values, not in any datasheet (assumptions; override with
// energy.currents_ma): an indicator LED at about 2 mA from 3.3 V, the 16x2
// module's LED backlight at 15 mA.
constexpr double kLedLit = 2.0e-3;
constexpr double kBacklightLit = 15.0e-3;
constexpr Indicator kLoads[] = {Indicator::RedLed, Indicator::GreenLed, Indicator::BlueLed, Indicator::Backlight};
}  // namespace

Indicators::Indicators(const Scheduler& sched, const std::array<Wire, kIndicatorCount>& wires)
    : sched_(sched), wires_(wires) {
  for (const auto& w : wires_) {
    auto mask = static_cast<uint16_t>(1u << w.pin);
    w.port->watch(mask, [this](int, bool) {
      report_supply(sched_.now());
      if (on_change_) on_change_();
    });
    w.port->watch_mode(mask, [this](int) {
      report_supply(sched_.now());
      if (on_change_) on_change_();
    });
  }
}

std::vector<SupplyState> Indicators::supply_states() const {
  std::vector<SupplyState> out;
  for (Indicator i : kLoads) {
    std::string_view part = i == Indicator::Backlight ? "backlight" : i == Indicator::RedLed ? "red_led"
                            : i == Indicator::GreenLed                ? "green_led"
                                                                      : "blue_led";
    out.push_back({part, "dark", 0.0});
    out.push_back({part, "lit", i == Indicator::Backlight ? kBacklightLit : kLedLit});
  }
  return out;
}

void Indicators::report_supply(Nanos t) const {
  int index = 0;
  for (Indicator i : kLoads) {
    draw(t, index + (on(i) ? 1 : 0));
    index += 2;
  }
}

bool Indicators::on(Indicator i) const {
  for (const auto& w : wires_) {
    if (w.what != i) continue;
    if (w.port->mode(w.pin) != 1) return false;
    return w.port->level(w.pin) != w.active_low;
  }
  return false;
}

std::string_view Indicators::label(Indicator i) {
  switch (i) {
    case Indicator::RedLed: return "red";
    case Indicator::GreenLed: return "green";
    case Indicator::BlueLed: return "blue";
    case Indicator::PowerRail: return "EN_PWR";
    case Indicator::Rail4V: return "EN_4V";
    case Indicator::Backlight: return "backlight";
    case Indicator::WifiEnable: return "wifi";
  }
  return "?";
}

}  // namespace sim
