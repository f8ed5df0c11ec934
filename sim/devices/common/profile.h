// A physical quantity over virtual time, as a scenario gives it: either one
// value for the whole run, or a list of steps [{"at": "0s", <key>: v}, ...],
// each value holding from its time until the next step.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "random.h"
#include "scenario/scenario.h"
#include "scheduler.h"

namespace sim {

template <class T>
class Profile {
 public:
  Profile() = default;
  explicit Profile(T constant) { steps_.push_back({0, std::move(constant)}); }

  // `parse_value` turns one JSON value into a T or throws ScenarioError.
  static Profile parse(const nlohmann::json& j, const std::string& key,
                       const std::function<T(const nlohmann::json&)>& parse_value) {
    Profile p;
    if (!j.is_array() || j.empty() || !j.front().is_object()) {
      p.steps_.push_back({0, parse_value(j)});
      return p;
    }
    for (const auto& step : j) {
      if (!step.is_object() || !step.contains("at") || !step.contains(key) || !step.at("at").is_string())
        throw ScenarioError("each step of '" + key + "' needs \"at\" (a duration) and \"" + key + "\"");
      Nanos at = parse_duration(step.at("at").get<std::string>());
      if (!p.steps_.empty() && at <= p.steps_.back().at)
        throw ScenarioError("steps of '" + key + "' must be in increasing time order");
      p.steps_.push_back({at, parse_value(step.at(key))});
    }
    if (p.steps_.front().at != 0) throw ScenarioError("the first step of '" + key + "' must be at \"0s\"");
    return p;
  }

  const T& at(Nanos t) const {
    std::size_t i = 0;
    while (i + 1 < steps_.size() && steps_[i + 1].at <= t) ++i;
    return steps_[i].value;
  }

 private:
  struct Step {
    Nanos at;
    T value;
  };
  std::vector<Step> steps_;
};

}  // namespace sim

namespace sim {

// Refuses a section field the model does not know (a misspelt field would
// otherwise be ignored).
inline void check_fields(const nlohmann::json& section, const std::string& name,
                         std::initializer_list<std::string_view> known) {
  if (!section.is_object()) throw ScenarioError("scenario section '" + name + "' must be an object");
  for (const auto& [key, value] : section.items()) {
    bool ok = false;
    for (auto k : known) ok = ok || key == k;
    if (!ok) throw ScenarioError("scenario section '" + name + "' has no field '" + key + "'");
  }
}

// Where virtual time `t` falls among points sorted by their `at` (a value
// that changes linearly between points, and holds before the first and after
// the last): the two points around it and how far along it is (0..1).
template <class Point>
struct Segment {
  const Point& from;
  const Point& to;
  double fraction;
};

template <class Point>
Segment<Point> segment_at(const std::vector<Point>& points, Nanos t) {
  if (t <= points.front().at) return {points.front(), points.front(), 0.0};
  if (t >= points.back().at) return {points.back(), points.back(), 0.0};
  auto it = std::upper_bound(points.begin(), points.end(), t, [](Nanos x, const Point& p) { return x < p.at; });
  const Point& a = *(it - 1);
  return {a, *it, double(t - a.at) / double(it->at - a.at)};
}

}  // namespace sim

namespace sim {

// Measurement noise a scenario asks for on a sensor's physical inputs: its
// section's "noise" object, {quantity: standard deviation} in the quantity's
// unit. Each conversion adds a Gaussian draw to the quantity's true value,
// then holds it to the sensor's range. Without noise no draw is made, so a
// run without it does not depend on the seed.
class SensorNoise {
 public:
  // `section`'s "noise" (absent or null: none); `quantities` are the keys
  // it may hold, each with the largest deviation it may ask for.
  static SensorNoise parse(const nlohmann::json& section, const std::string& device,
                           std::initializer_list<std::pair<std::string_view, double>> quantities) {
    SensorNoise n;
    auto it = section.find("noise");
    if (it == section.end() || it->is_null()) return n;
    if (!it->is_object()) throw ScenarioError(device + ".noise must be an object");
    for (const auto& [key, value] : it->items()) {
      double most = -1;
      for (const auto& [q, m] : quantities)
        if (q == key) most = m;
      if (most < 0) throw ScenarioError(device + ".noise has no quantity '" + key + "'");
      if (!value.is_number() || !(value.get<double>() >= 0 && value.get<double>() <= most))
        throw ScenarioError(device + ".noise." + key + " must be a number from 0 to " + shown(most));
      if (value.get<double>() > 0) n.sd_[key] = value.get<double>();
    }
    return n;
  }
  void set_stream(RandomStream stream) { stream_ = std::move(stream); }

  // `value` with the quantity's noise, held to [lo, hi].
  double apply(const std::string& quantity, double value, double lo, double hi) {
    auto it = sd_.find(quantity);
    if (it == sd_.end()) return value;
    return std::clamp(value + stream_.gaussian(it->second), lo, hi);
  }

 private:
  static std::string shown(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }
  std::map<std::string, double, std::less<>> sd_;
  RandomStream stream_;
};

}  // namespace sim
