// The board's supply and its one button, as the microcontroller sees them:
// - the mains-sense input PC1, high while mains is present, low during the
//   scenario's outages;
// - the battery behind its divider on PA0 (ADC channel 0): the board's
//   divider puts 8.4 V at code 3200 of the 12-bit converter (3.3 V full scale),
//   stepping to new voltages at the scenario's times;
// - the user key PC13, pulled up on the board, low while pressed.
// Besides the listed times, outages and presses can come at random (for a
// soak): each gap drawn from an exponential distribution of the given mean,
// from the end of the one before; an outage's length uniform in its range.
// Overlapping outages keep the mains away until the last of them ends.
// The battery's voltage is the scenario's, or follows the board's battery
// model through set_battery(). Leaves out: charging, key bounce.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "devices/common/pin.h"
#include "devices/device.h"
#include "random.h"
#include "gpio.h"
#include "adc.h"

namespace sim {

struct SupplyConfig {
  double battery_volts = 7.8;
  struct Span {
    Nanos at;
    Nanos length;
  };
  // From `at` on the battery measures `volts`.
  struct BatteryStep {
    Nanos at;
    double volts;
  };
  std::vector<BatteryStep> battery_changes;
  std::vector<Span> mains_outages;
  std::vector<Span> key_presses;
  struct RandomOutages {
    Nanos mean_interval;
    Nanos shortest, longest;
  };
  struct RandomPresses {
    Nanos mean_interval;
    Nanos length;
  };
  std::optional<RandomOutages> random_outages;
  std::optional<RandomPresses> random_presses;
  RandomStream outage_stream, press_stream;
};

class Supply : public Device {
 public:
  // Volts at the converter's input per volt of battery.
  static constexpr double kDividerRatio = 3200.0 / 8.4 * 3.3 / 4095.0;

  // `mains`: the mains-sense input; `key`: the user key's input; the battery
  // divider on input `battery_channel` of `adc`.
  Supply(Scheduler& sched, Pin mains, Pin key, Adc& adc, int battery_channel, const SupplyConfig& config);
  std::string_view name() const override { return "supply"; }

  bool mains_present() const { return mains_; }
  void set_mains(bool present);
  void set_key(bool pressed);
  void set_battery(double volts);
  double battery_volts() const { return battery_volts_; }
  // Called when the mains goes or comes back, listed outage or random: only
  // when it changes, so the end of one of overlapping outages is not a return.
  void on_mains(std::function<void(bool present)> fn) { on_mains_.push_back(std::move(fn)); }

 private:
  void outage_begins();
  void outage_ends();
  void next_random_outage();
  void next_random_press();

  Scheduler& sched_;
  Pin mains_pin_, key_pin_;
  Adc& adc_;
  int battery_channel_;
  bool mains_ = true;
  bool key_pressed_ = false;
  double battery_volts_ = 0;
  int outages_ = 0;  // scenario outages in effect
  std::optional<SupplyConfig::RandomOutages> random_outages_;
  std::optional<SupplyConfig::RandomPresses> random_presses_;
  RandomStream outage_stream_, press_stream_;
  std::vector<std::function<void(bool)>> on_mains_;
};

}  // namespace sim
