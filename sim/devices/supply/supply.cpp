#include "devices/supply/supply.h"

namespace sim {

Supply::Supply(Scheduler& sched, Pin mains, Pin key, Adc& adc, int battery_channel, const SupplyConfig& config)
    : sched_(sched), mains_pin_(mains), key_pin_(key), adc_(adc), battery_channel_(battery_channel) {
  set_battery(config.battery_volts);
  set_mains(true);
  set_key(false);
  for (const auto& b : config.battery_changes) sched.at(b.at, [this, v = b.volts] { set_battery(v); });
  for (const auto& o : config.mains_outages) {
    sched.at(o.at, [this] { set_mains(false); });
    sched.at(o.at + o.length, [this] { set_mains(true); });
  }
  for (const auto& p : config.key_presses) {
    sched.at(p.at, [this] { set_key(true); });
    sched.at(p.at + p.length, [this] { set_key(false); });
  }
}

void Supply::set_mains(bool present) {
  mains_ = present;
  mains_pin_.port->drive(mains_pin_.pin, present ? Drive::High : Drive::Low);
}

void Supply::set_key(bool pressed) {
  if (pressed != key_pressed_)
    event(sched_.now(), "user key (" + key_pin_.label() + (pressed ? ") pressed" : ") released"));
  key_pressed_ = pressed;
  key_pin_.port->drive(key_pin_.pin, pressed ? Drive::Low : Drive::High);
}

void Supply::set_battery(double volts) { adc_.set_input(battery_channel_, volts * kDividerRatio); }

}  // namespace sim
