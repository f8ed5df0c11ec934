#include "energy/battery.h"

#include <algorithm>
#include <cmath>

#include "devices/supply/supply.h"
#include "scenario/scenario.h"

namespace sim {

BatteryConfig BatteryConfig::from(const nlohmann::json& s) {
  BatteryConfig c;
  c.model = get_or<bool>(s, "model", c.model);
  c.capacity_mah = get_or<double>(s, "capacity_mah", c.capacity_mah);
  c.resistance_ohms = get_or<double>(s, "internal_resistance_ohms", c.resistance_ohms);
  c.cutoff_volts = get_or<double>(s, "cutoff_volts", c.cutoff_volts);
  c.regulator_min_volts = get_or<double>(s, "regulator_min_volts", c.regulator_min_volts);
  if (auto it = s.find("ocv"); it != s.end() && !it->is_null())
    for (const auto& row : *it) c.ocv.emplace_back(row.at("soc").get<double>(), row.at("volts").get<double>());
  if (c.ocv.empty()) {
    // Two Li-ion cells in series at a low discharge rate (an assumption: a
    // typical cell curve, 3.0 V empty to 4.2 V full; put a measured one in
    // the scenario's battery.ocv).
    c.ocv = {{0, 6.0},  {5, 6.6},  {10, 6.9},  {20, 7.2},  {30, 7.36}, {40, 7.48},
             {50, 7.6}, {60, 7.72}, {70, 7.86}, {80, 8.0}, {90, 8.16}, {100, 8.4}};
  }
  for (std::size_t i = 1; i < c.ocv.size(); ++i)
    if (c.ocv[i].first <= c.ocv[i - 1].first || c.ocv[i].second < c.ocv[i - 1].second)
      throw ScenarioError("battery.ocv must rise in soc (and not fall in volts) from row to row");
  if (c.ocv.front().first != 0 || c.ocv.back().first != 100)
    throw ScenarioError("battery.ocv must run from soc 0 to soc 100");
  return c;
}

double BatteryConfig::ocv_at(double soc) const {
  soc = std::clamp(soc, 0.0, 100.0);
  for (std::size_t i = 1; i < ocv.size(); ++i)
    if (soc <= ocv[i].first) {
      auto [s0, v0] = ocv[i - 1];
      auto [s1, v1] = ocv[i];
      return v0 + (v1 - v0) * (soc - s0) / (s1 - s0);
    }
  return ocv.back().second;
}

double BatteryConfig::soc_at(double volts) const {
  if (volts <= ocv.front().second) return 0;
  for (std::size_t i = 1; i < ocv.size(); ++i)
    if (volts <= ocv[i].second) {
      auto [s0, v0] = ocv[i - 1];
      auto [s1, v1] = ocv[i];
      return v1 == v0 ? s0 : s0 + (s1 - s0) * (volts - v0) / (v1 - v0);
    }
  return 100;
}

Battery::Battery(Scheduler& sched, EnergyMeter& meter, Supply& supply, BatteryConfig config, double start_volts)
    : sched_(sched),
      meter_(meter),
      supply_(supply),
      cfg_(std::move(config)),
      capacity_c_(cfg_.capacity_mah * 3.6),
      soc_(cfg_.soc_at(start_volts) / 100.0),
      last_(sched.now()),
      on_battery_(!supply.mains_present()) {
  meter_.on_change([this](Nanos t) { advance(t); }, [this](Nanos t) { settle(t); });
  supply_.on_mains([this](bool present) {
    advance(sched_.now());
    on_battery_ = !present;
    settle(sched_.now());
  });
  settle(sched_.now());
}

// Valid for any t about the last change (a timeline asks for times just
// before it), the load steady in between.
double Battery::soc_percent(Nanos t) const {
  double s = soc_ - load() * (static_cast<double>(t) - static_cast<double>(last_)) * 1e-9 / capacity_c_;
  return std::max(0.0, s) * 100.0;
}

double Battery::volts(Nanos t) const { return cfg_.ocv_at(soc_percent(t)) - load() * cfg_.resistance_ohms; }

double Battery::drawn_coulombs(Nanos t) const {
  return drawn_ + load() * (static_cast<double>(t) - static_cast<double>(last_)) * 1e-9;
}

void Battery::advance(Nanos t) {
  if (t <= last_) return;
  double q = load() * static_cast<double>(t - last_) * 1e-9;
  drawn_ += q;
  soc_ = std::max(0.0, soc_ - q / capacity_c_);
  last_ = t;
}

// The load has changed at `t`: the divider follows, and the moment the
// terminals reach the least voltage at this load is looked for.
void Battery::settle(Nanos t) {
  if (browned_out_) return;
  advance(t);
  double v = volts(t);
  supply_.set_battery(std::max(0.0, v));
  double amps = load();
  if (amps <= 0) return;
  double floor = min_volts();
  if (v <= floor + 1e-9 || soc_ <= 0) {
    browned_out_ = true;
    if (on_brownout_) on_brownout_(t, v, amps);
    return;
  }
  // The open-circuit voltage at which the terminals reach the floor, and
  // the time the present load takes to bring the charge there.
  double soc_floor = cfg_.soc_at(floor + amps * cfg_.resistance_ohms) / 100.0;
  double seconds = (soc_ - soc_floor) * capacity_c_ / amps;
  Nanos at = t + static_cast<Nanos>(std::ceil(seconds * 1e9)) + 1;
  // One check pending at a time: a later one is left to the earlier, which
  // looks again when it comes.
  if (check_at_ > t && check_at_ <= at) return;
  check_at_ = at;
  sched_.at(at, [this, at] {
    if (check_at_ != at) return;
    check_at_ = kNever;
    settle(sched_.now());
  });
}

}  // namespace sim
