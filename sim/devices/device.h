// What every device model shares: a name and a log of protocol and timing
// violations that tests can query. A model starts in its chip's power-on
// state; one with a register file returns to it through
// RegisterDevice::reset(). Models never print; they see the board only
// through pins, buses and serial lines. What they report (violations,
// scenario faults taking effect, changes a person at the bench would notice)
// also goes to one sink the board may connect.
//
// A model also declares the supply current of each state of its part (or of
// its parts, such as several LEDs) and reports the state it is in whenever it
// changes; the board's energy meter integrates those over virtual time. Every
// part starts in its first listed state until its model first reports.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler.h"

namespace sim {

// One state of a part and its supply current, figures taken from the part's
// datasheet (cited where the table is declared).
struct SupplyState {
  std::string_view part;   // empty: the device itself
  std::string_view state;
  double amps;
};

struct Violation {
  Nanos time;
  std::string what;
};

class Device {
 public:
  enum class Report {
    Event,      // a change visible at the bench: a card removed, a key pressed
    Fault,      // a fault the scenario injects taking effect
    Violation,  // the firmware broke the device's protocol or timing
  };
  using ReportSink = std::function<void(const Device&, Report, Nanos, const std::string&)>;
  // Told the index (into supply_states()) of a state the part has entered.
  using DrawSink = std::function<void(Nanos, int state)>;

  virtual ~Device() = default;
  virtual std::string_view name() const = 0;

  const std::vector<Violation>& violations() const { return violations_; }
  void clear_violations() { violations_.clear(); }
  void set_report_sink(ReportSink sink) { sink_ = std::move(sink); }

  virtual std::vector<SupplyState> supply_states() const { return {}; }
  // Draws the present state of each part (at attachment, and whenever the
  // model's state may have changed; an unchanged state costs nothing).
  virtual void report_supply(Nanos) const {}
  void set_draw_sink(DrawSink sink) { draw_sink_ = std::move(sink); }

 protected:
  void violation(Nanos t, std::string what) {
    violations_.push_back({t, std::move(what)});
    report(Report::Violation, t, violations_.back().what);
  }
  void event(Nanos t, const std::string& what) const { report(Report::Event, t, what); }
  void fault(Nanos t, const std::string& what) const { report(Report::Fault, t, what); }
  // The part of state `state` (an index into supply_states()) is in it from `t`.
  void draw(Nanos t, int state) const {
    if (draw_sink_) draw_sink_(t, state);
  }

 private:
  void report(Report kind, Nanos t, const std::string& what) const {
    if (sink_) sink_(*this, kind, t, what);
  }

  std::vector<Violation> violations_;
  ReportSink sink_;
  DrawSink draw_sink_;
};

}  // namespace sim
