// The board's battery: a charge store with an open-circuit voltage that
// follows its state of charge (a table) and an internal resistance, so the
// voltage at its terminals sags under the board's load. It drains only while
// the mains is away (charging is left out) and puts its terminal voltage on
// the supply model's divider, so the firmware measures it. Below the
// cut-off, or below the least input the regulators hold their outputs at,
// the board browns out: the time is worked out ahead for a steady load, so a
// board asleep for days browns out at the right moment, not at its next wake.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "energy/energy_meter.h"
#include "scheduler.h"

namespace sim {

class Supply;

struct BatteryConfig {
  bool model = false;  // false: the supply section's fixed voltages
  double capacity_mah = 2600;
  // (state of charge %, open-circuit volts), rising in both.
  std::vector<std::pair<double, double>> ocv;
  double resistance_ohms = 0.15;
  double cutoff_volts = 6.0;
  double regulator_min_volts = 4.4;

  static BatteryConfig from(const nlohmann::json& section);
  double ocv_at(double soc_percent) const;
  double soc_at(double volts) const;  // the inverse, clamped to the table
};

class Battery {
 public:
  // Starts at the charge whose open-circuit voltage is `start_volts`.
  Battery(Scheduler& sched, EnergyMeter& meter, Supply& supply, BatteryConfig config, double start_volts);
  Battery(const Battery&) = delete;
  Battery& operator=(const Battery&) = delete;

  // Called once, at the brown-out, with the terminal volts and the load.
  void on_brownout(std::function<void(Nanos, double volts, double amps)> fn) { on_brownout_ = std::move(fn); }

  const BatteryConfig& config() const { return cfg_; }
  double soc_percent(Nanos t) const;
  double volts(Nanos t) const;  // at the terminals
  double drawn_coulombs(Nanos t) const;
  bool browned_out() const { return browned_out_; }

 private:
  void advance(Nanos t);
  void settle(Nanos t);
  double load() const { return on_battery_ ? meter_.amps() : 0.0; }
  double min_volts() const { return std::max(cfg_.cutoff_volts, cfg_.regulator_min_volts); }

  Scheduler& sched_;
  EnergyMeter& meter_;
  Supply& supply_;
  BatteryConfig cfg_;
  double capacity_c_;
  double soc_;  // 0..1
  double drawn_ = 0;
  Nanos last_ = 0;
  bool on_battery_ = false;
  bool browned_out_ = false;
  Nanos check_at_ = kNever;
  std::function<void(Nanos, double, double)> on_brownout_;
};

}  // namespace sim
