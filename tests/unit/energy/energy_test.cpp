// The board's energy account against what the run shows: each part's charge
// is the current its model declares for a state times the time the event
// log (or the part's own pins) shows it in that state; the battery drains
// with that charge and browns the board out when it should.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "board/board.h"
#include "devices/indicators/indicators.h"
#include "devices/modem/eg21_modem.h"
#include "devices/supply/supply.h"
#include "energy/board_energy.h"

namespace {

using sim::Nanos;

double seconds(Nanos t) { return static_cast<double>(t) * 1e-9; }

double declared(const sim::Device& d, std::string_view part, std::string_view state) {
  for (const auto& s : d.supply_states())
    if (s.part == part && s.state == state) return s.amps;
  ADD_FAILURE() << d.name() << " declares no " << part << "." << state;
  return 0;
}

// Time spent in each state, from (time, state) changes.
struct Durations {
  std::map<std::string, double> in;
  std::string state;
  Nanos since = 0;
  explicit Durations(std::string first) : state(std::move(first)) {}
  void to(Nanos t, const std::string& next) {
    in[state] += seconds(t - since);
    state = next;
    since = t;
  }
};

// Two mains outages with a key press in the first: the modem boots, idles,
// publishes and runs its GNSS, the board sleeps and wakes, the LEDs blink.
TEST(EnergyMeter, EachPartsChargeIsItsStatesCurrentsTimesTheirDurations) {
  auto sc = sim::Scenario::defaults().with(R"({
    "run": {"duration": null, "cycles": null},
    "supply": {"mains_outages": [{"at": "2m", "for": "5m"}, {"at": "8m", "for": "1h"}],
               "key_presses": [{"at": "4m", "for": "300ms"}]}})");
  sim::Board board(sc);
  auto& modem = *board.device<sim::Eg21Modem>();
  auto& ind = *board.device<sim::Indicators>();
  // The LEDs and the backlight as their pins show them.
  const sim::Indicator loads[] = {sim::Indicator::RedLed, sim::Indicator::GreenLed, sim::Indicator::BlueLed,
                                  sim::Indicator::Backlight};
  const char* names[] = {"red_led", "green_led", "blue_led", "backlight"};
  std::vector<Durations> lit(4, Durations("dark"));
  ind.on_change([&] {
    for (int i = 0; i < 4; ++i) {
      std::string s = ind.on(loads[i]) ? "lit" : "dark";
      if (s != lit[i].state) lit[i].to(board.now(), s);
    }
  });
  board.power_on();
  const Nanos end = 10 * 60 * sim::kSec;
  board.run_until(end);

  // The modem's states and its GNSS from its log lines; a publish keeps the
  // radio sending until the acknowledgement (300 ms at QoS 1).
  Durations power("off"), gnss("off");
  double transfer = 0;
  Nanos stop_since = 0;
  double asleep = 0;
  int publishes = 0;
  for (const auto& e : board.log().entries()) {
    if (e.source == "MODEM") {
      if (e.text == "powered, booting") power.to(e.time, "booting");
      else if (e.text.rfind("ready", 0) == 0) power.to(e.time, "idle");
      else if (e.text.rfind("off", 0) == 0) power.to(e.time, "off");
      else if (e.text == "GNSS on") gnss.to(e.time, "tracking");
      else if (e.text == "GNSS off") gnss.to(e.time, "off");
      else if (e.text.rfind("publish", 0) == 0 && e.text.find("not delivered") == std::string::npos) {
        ASSERT_NE(e.text.find("qos 1"), std::string::npos) << e.text;
        transfer += 0.3;
        ++publishes;
      }
      if (power.state == "off" && gnss.state != "off") gnss.to(e.time, "off");
    }
    if (e.source == "SLEEP") {
      if (e.text.rfind("STOP mode", 0) == 0) stop_since = e.time;
      else asleep += seconds(e.time - stop_since);
    }
  }
  const auto& meter = board.energy().meter();
  int mcu = meter.find("mcu");
  if (meter.channels()[static_cast<std::size_t>(mcu)].state == 1) asleep += seconds(end - stop_since);
  power.to(end, power.state);
  gnss.to(end, gnss.state);
  for (auto& d : lit) d.to(end, d.state);
  ASSERT_GT(publishes, 5);
  ASSERT_GT(asleep, 60.0);
  ASSERT_GT(gnss.in["tracking"], 10.0);

  std::map<std::string, double> expected;
  expected["eg21"] = declared(modem, "", "booting") * power.in["booting"] +
                     declared(modem, "", "idle") * (power.in["idle"] - transfer) +
                     declared(modem, "", "transfer") * transfer + declared(modem, "", "off") * power.in["off"];
  expected["eg21.gnss"] = declared(modem, "gnss", "tracking") * gnss.in["tracking"];
  for (int i = 0; i < 4; ++i)
    expected[std::string("indicators.") + names[i]] = declared(ind, names[i], "lit") * lit[i].in["lit"];
  for (const auto& [channel, q] : expected) {
    int ch = meter.find(channel);
    ASSERT_GE(ch, 0) << channel;
    double got = meter.charge(ch, end);
    EXPECT_GT(q, 0) << channel;
    EXPECT_NEAR(got, q, 0.01 * q) << channel;
  }
  // The processor in STOP mode, at the figure for the regulator it left on.
  double stop_amps = meter.channels()[static_cast<std::size_t>(mcu)].amps[1];
  EXPECT_NEAR(meter.charge(mcu, 1, end), stop_amps * asleep, 0.01 * stop_amps * asleep);
}

}  // namespace

namespace {

// A card on the EN_PWR rail draws nothing while the board sleeps with its
// rails off; one powered throughout draws its standby current.
TEST(EnergyMeter, ACardOnTheRailIsUnpoweredAsLongAsTheBoardSleeps) {
  for (const char* supply : {"rail", "always"}) {
    auto sc = sim::Scenario::defaults().with(std::string(R"({"run": {"duration": null, "cycles": null},
      "supply": {"mains_outages": [{"at": "1m", "for": "1h"}]}, "sdcard": {"supply": ")") + supply + "\"}}");
    sim::Board board(sc);
    board.power_on();
    const Nanos end = 4 * 60 * sim::kSec;
    board.run_until(end);
    const auto& meter = board.energy().meter();
    int card = meter.find("sdcard");
    double asleep = seconds(board.sleep_meter().totals().asleep);
    ASSERT_GT(asleep, 60.0);
    double unpowered = seconds(meter.time_in(card, 0, end));
    // The rails go off a little before STOP mode and come on after the wake.
    if (std::string(supply) == "rail") {
      EXPECT_GE(unpowered, asleep);
      EXPECT_LT(unpowered, asleep + 1.0);
    } else {
      EXPECT_EQ(unpowered, 0.0);
    }
  }
}

}  // namespace
