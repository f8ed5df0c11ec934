#include "devices/indicators/indicators.h"

namespace sim {

Indicators::Indicators(const std::array<Wire, kIndicatorCount>& wires) : wires_(wires) {
  for (const auto& w : wires_) {
    auto mask = static_cast<uint16_t>(1u << w.pin);
    w.port->watch(mask, [this](int, bool) {
      if (on_change_) on_change_();
    });
    w.port->watch_mode(mask, [this](int) {
      if (on_change_) on_change_();
    });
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
