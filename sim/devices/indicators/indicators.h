// What a person sees of the board's switched outputs: the three LEDs (lit by
// a low level, coloured as the firmware's LED operations name them: LED2 red
// on PC6, LED3 green on PB14, LED1 blue on PC8), the
// two power rails (EN_PWR on PB5, EN_4V on PB4, active high), the LCD
// backlight (PC11) and the Wi-Fi module's enable (PA12).
// An output counts only while its pin is a push-pull or open-drain output
// driving it; a pin left as an input switches nothing. Level and mode
// changes of the pins are reported.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "devices/device.h"
#include "gpio.h"
#include "scheduler.h"

namespace sim {

enum class Indicator { RedLed, GreenLed, BlueLed, PowerRail, Rail4V, Backlight, WifiEnable };
constexpr int kIndicatorCount = 7;

class Indicators : public Device {
 public:
  struct Wire {
    Indicator what;
    GpioPort* port;
    int pin;
    bool active_low;
  };

  Indicators(const Scheduler& sched, const std::array<Wire, kIndicatorCount>& wires);
  std::string_view name() const override { return "indicators"; }
  std::vector<SupplyState> supply_states() const override;
  void report_supply(Nanos t) const override;

  bool on(Indicator i) const;
  static std::string_view label(Indicator i);
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

 private:
  const Scheduler& sched_;
  std::array<Wire, kIndicatorCount> wires_;
  std::function<void()> on_change_;
};

}  // namespace sim
