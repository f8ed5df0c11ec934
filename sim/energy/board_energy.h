// The energy place of the simulated board: the meter every device model
// reports to, the microcontroller's own supply current (from its clock tree
// and the clock gates that are on), the regulators' quiescent current, and
// the battery when the scenario models one. Reads the scenario's "energy"
// and "battery" sections.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "energy/battery.h"
#include "energy/energy_meter.h"
#include "mcu.h"
#include "scenario/scenario.h"

namespace sim {

class Supply;

class BoardEnergy {
 public:
  BoardEnergy(Mcu& mcu, const Scenario& scenario);
  BoardEnergy(const BoardEnergy&) = delete;
  BoardEnergy& operator=(const BoardEnergy&) = delete;

  EnergyMeter& meter() { return meter_; }
  const EnergyMeter& meter() const { return meter_; }
  // After every model is attached: the battery on the supply model, and a
  // check that each scenario override named a declared state.
  void finish_wiring(Supply* supply, std::function<void(Nanos, double, double)> on_brownout);

  Battery* battery() { return battery_.get(); }
  const Battery* battery() const { return battery_.get(); }
  const BatteryConfig& battery_config() const { return battery_cfg_; }
  int mcu_channel() const { return mcu_; }

  // The microcontroller's supply current in the present clock state.
  double mcu_amps() const;
  // The board's charge up to `t` with the processor awake and in STOP mode.
  double charge_awake(Nanos t) const;
  double charge_asleep(Nanos t) const;

 private:
  void clock_changed();

  Mcu& mcu_ref_;
  EnergyMeter meter_;
  BatteryConfig battery_cfg_;
  double start_volts_;
  int mcu_ = -1;
  bool mcu_fixed_[2] = {false, false};
  std::unique_ptr<Battery> battery_;
  double awake_q_ = 0, asleep_q_ = 0;
  Nanos last_ = 0;
};

}  // namespace sim
