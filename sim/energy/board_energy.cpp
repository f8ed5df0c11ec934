#include "energy/board_energy.h"

#include "devices/supply/supply.h"
#include "rcc.h"
#include "system.h"

namespace sim {

namespace {

// STM32F030x4/x6/x8/xC datasheet (DS9773 Rev 4), shared with the F070's core
// and memories: "Typical and maximum current consumption from VDD supply at
// VDD = 3.6 V", code running from Flash, typical at 25 °C, peripherals all
// enabled or all disabled; the supply current is close to linear in HCLK
// between its 8 MHz and 48 MHz rows.
constexpr double kRun48Enabled = 22.0e-3, kRun48Disabled = 11.8e-3;
constexpr double kRun8Enabled = 4.4e-3, kRun8Disabled = 2.7e-3;
// Same datasheet, "Typical and maximum current consumption in Stop and
// Standby modes", VDD = 3.6 V, typical: Stop with the regulator in run mode,
// and in low-power mode (all oscillators off, the LSE and RTC add about 1 µA,
// "Low-speed external user clock" section), plus VDDA's supervisor.
constexpr double kStopMainRegulator = 15.0e-6 + 2.0e-6;
constexpr double kStopLowPowerRegulator = 3.2e-6 + 2.0e-6;
// The board's regulators' quiescent current (an assumption: a 3.3 V
// low-dropout regulator and the 4 V rail's of 50 µA each; override with
// energy.currents_ma "regulators.on").
constexpr double kRegulatorsQuiescent = 0.1e-3;

double interpolate(double f_hz, double at8, double at48) {
  return at8 + (at48 - at8) * (f_hz - 8e6) / 40e6;
}

std::map<std::string, double> overrides_from(const nlohmann::json& energy) {
  std::map<std::string, double> out;
  if (auto it = energy.find("currents_ma"); it != energy.end() && it->is_object())
    for (const auto& [key, value] : it->items()) out[key] = value.get<double>() * 1e-3;
  return out;
}

}  // namespace

BoardEnergy::BoardEnergy(Mcu& mcu, const Scenario& scenario)
    : mcu_ref_(mcu),
      meter_(overrides_from(scenario.section("energy"))),
      battery_cfg_(BatteryConfig::from(scenario.section("battery"))),
      start_volts_(get_or<double>(scenario.section("supply"), "battery_volts", 7.8)) {
  mcu_ = meter_.add_channel("mcu", {{"run", kRun8Enabled}, {"stop", kStopMainRegulator}});
  // A bench figure in the scenario replaces the worked-out one.
  const auto& m = meter_.channels()[static_cast<std::size_t>(mcu_)];
  mcu_fixed_[0] = m.amps[0] != kRun8Enabled;
  mcu_fixed_[1] = m.amps[1] != kStopMainRegulator;
  meter_.add_channel("regulators", {{"on", kRegulatorsQuiescent}});
  if (battery_cfg_.model && !scenario.section("supply").value("battery_changes", nlohmann::json::array()).empty())
    throw ScenarioError("supply.battery_changes sets the battery's voltage; battery.model works it out: not both");
  meter_.on_change(
      [this](Nanos t) {
        double q = meter_.amps() * static_cast<double>(t - last_) * 1e-9;
        (meter_.channels()[static_cast<std::size_t>(mcu_)].state == 1 ? asleep_q_ : awake_q_) += q;
        last_ = t;
      },
      nullptr);
  mcu.rcc.on_change([this] { clock_changed(); });
  clock_changed();
}

double BoardEnergy::mcu_amps() const {
  const Rcc& rcc = mcu_ref_.rcc;
  if (rcc.stopped()) return mcu_ref_.pwr.low_power_regulator() ? kStopLowPowerRegulator : kStopMainRegulator;
  int on = 0, all = static_cast<int>(Gate::Count);
  for (int g = 0; g < all; ++g) on += rcc.gate(static_cast<Gate>(g));
  double f = rcc.hclk_hz();
  double off_amps = interpolate(f, kRun8Disabled, kRun48Disabled);
  double on_amps = interpolate(f, kRun8Enabled, kRun48Enabled);
  return off_amps + (on_amps - off_amps) * on / all;
}

double BoardEnergy::charge_awake(Nanos t) const {
  bool asleep = meter_.channels()[static_cast<std::size_t>(mcu_)].state == 1;
  return awake_q_ + (asleep ? 0.0 : meter_.amps() * static_cast<double>(t - last_) * 1e-9);
}

double BoardEnergy::charge_asleep(Nanos t) const {
  bool asleep = meter_.channels()[static_cast<std::size_t>(mcu_)].state == 1;
  return asleep_q_ + (asleep ? meter_.amps() * static_cast<double>(t - last_) * 1e-9 : 0.0);
}

void BoardEnergy::clock_changed() {
  int state = mcu_ref_.rcc.stopped() ? 1 : 0;
  meter_.set(mcu_, state, mcu_ref_.now(), mcu_fixed_[state] ? -1 : mcu_amps());
}

void BoardEnergy::finish_wiring(Supply* supply, std::function<void(Nanos, double, double)> on_brownout) {
  if (auto unused = meter_.unused(); !unused.empty()) {
    std::string known;
    for (const auto& k : meter_.known()) known += (known.empty() ? "" : ", ") + k;
    throw ScenarioError("energy.currents_ma: no state '" + unused.front() + "' (known: " + known + ")");
  }
  if (!battery_cfg_.model) return;
  if (!supply) throw ScenarioError("battery.model needs the supply model");
  battery_ = std::make_unique<Battery>(mcu_ref_.sched, meter_, *supply, battery_cfg_, start_volts_);
  battery_->on_brownout(std::move(on_brownout));
}

}  // namespace sim
