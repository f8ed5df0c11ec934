#include "devices/supply/supply.h"

namespace sim {

Supply::Supply(Scheduler& sched, Pin mains, Pin key, Adc& adc, int battery_channel, const SupplyConfig& config)
    : sched_(sched),
      mains_pin_(mains),
      key_pin_(key),
      adc_(adc),
      battery_channel_(battery_channel),
      random_outages_(config.random_outages),
      random_presses_(config.random_presses),
      outage_stream_(config.outage_stream),
      press_stream_(config.press_stream) {
  set_battery(config.battery_volts);
  set_mains(true);
  set_key(false);
  for (const auto& b : config.battery_changes) sched.at(b.at, [this, v = b.volts] { set_battery(v); });
  for (const auto& o : config.mains_outages) {
    sched.at(o.at, [this] { outage_begins(); });
    sched.at(o.at + o.length, [this] { outage_ends(); });
  }
  for (const auto& p : config.key_presses) {
    sched.at(p.at, [this] { set_key(true); });
    sched.at(p.at + p.length, [this] { set_key(false); });
  }
  if (random_outages_) next_random_outage();
  if (random_presses_) next_random_press();
}

void Supply::outage_begins() {
  if (outages_++ == 0) set_mains(false);
}

void Supply::outage_ends() {
  if (outages_ > 0 && --outages_ == 0) set_mains(true);
}

// Only one random outage and one random press is scheduled at a time, so a
// long run holds no list of them.
void Supply::next_random_outage() {
  const auto& r = *random_outages_;
  Nanos start = sched_.now() + outage_stream_.exponential(r.mean_interval);
  Nanos length = outage_stream_.uniform(r.shortest, r.longest);
  sched_.at(start, [this, length] {
    outage_begins();
    sched_.after(length, [this] {
      outage_ends();
      next_random_outage();
    });
  });
}

void Supply::next_random_press() {
  const auto& r = *random_presses_;
  Nanos start = sched_.now() + press_stream_.exponential(r.mean_interval);
  sched_.at(start, [this, length = r.length] {
    set_key(true);
    sched_.after(length, [this] {
      set_key(false);
      next_random_press();
    });
  });
}

void Supply::set_mains(bool present) {
  bool changed = present != mains_;
  mains_ = present;
  mains_pin_.port->drive(mains_pin_.pin, present ? Drive::High : Drive::Low);
  if (changed)
    for (auto& fn : on_mains_) fn(present);
}

void Supply::set_key(bool pressed) {
  if (pressed != key_pressed_)
    event(sched_.now(), "user key (" + key_pin_.label() + (pressed ? ") pressed" : ") released"));
  key_pressed_ = pressed;
  key_pin_.port->drive(key_pin_.pin, pressed ? Drive::Low : Drive::High);
}

void Supply::set_battery(double volts) {
  battery_volts_ = volts;
  adc_.set_input(battery_channel_, volts * kDividerRatio);
}

}  // namespace sim
