// The board's supply current, part by part, integrated over virtual time.
// Device models report the state each part enters (Device::draw); the board
// adds what is not a model (the microcontroller, the regulators). Each
// channel keeps the charge and the time of every state it has been in, so a
// run's charge splits by part and by state. Listeners hear of every change
// before it takes effect (to close the span at the old current) and after.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/device.h"
#include "scheduler.h"

namespace sim {

class EnergyMeter {
 public:
  struct Channel {
    std::string name;  // "modem", "modem.gnss", "indicators.red_led", "mcu"
    std::vector<std::string> states;
    std::vector<double> amps;      // per state
    std::vector<double> charge;    // coulombs per state, spans already closed
    std::vector<Nanos> time;       // per state, spans already closed
    int state = 0;
    double now_amps = 0;  // the present state's current (a state may vary, the MCU's run)
    Nanos since = 0;
  };

  // `overrides`: "channel.state" -> amps, replacing the declared figures
  // (bench measurements); each must name a declared state (unused()).
  explicit EnergyMeter(std::map<std::string, double> overrides = {});

  // A channel and its states; every channel starts in its first state at 0.
  int add_channel(const std::string& name, const std::vector<std::pair<std::string, double>>& states);
  // The channels of a device's table (one per part); returns the sink its
  // reports go to.
  Device::DrawSink attach(const std::string& device, const std::vector<SupplyState>& table);
  // Channel `ch` is in `state` from `t` on, drawing `amps` (< 0: the state's figure).
  void set(int ch, int state, Nanos t, double amps = -1);

  // before(t): the span up to t is about to close at the present currents;
  // after(t): the new ones hold from t.
  void on_change(std::function<void(Nanos)> before, std::function<void(Nanos)> after);

  double amps() const { return total_; }
  const std::vector<Channel>& channels() const { return channels_; }
  // Charge of a channel (all states, or one) up to `t`, in coulombs.
  double charge(int ch, Nanos t) const;
  double charge(int ch, int state, Nanos t) const;
  Nanos time_in(int ch, int state, Nanos t) const;
  int find(const std::string& name) const;
  // Overrides that named no declared state.
  std::vector<std::string> unused() const;
  std::vector<std::string> known() const;

 private:
  double figure(const std::string& channel, const std::string& state, double declared);

  std::vector<Channel> channels_;
  std::map<std::string, double> overrides_;
  std::set<std::string> used_;
  double total_ = 0;
  std::vector<std::function<void(Nanos)>> before_, after_;
};

}  // namespace sim
