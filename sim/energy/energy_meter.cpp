#include "energy/energy_meter.h"

namespace sim {

EnergyMeter::EnergyMeter(std::map<std::string, double> overrides) : overrides_(std::move(overrides)) {}

double EnergyMeter::figure(const std::string& channel, const std::string& state, double declared) {
  auto it = overrides_.find(channel + "." + state);
  if (it == overrides_.end()) return declared;
  used_.insert(it->first);
  return it->second;
}

int EnergyMeter::add_channel(const std::string& name, const std::vector<std::pair<std::string, double>>& states) {
  Channel c;
  c.name = name;
  for (const auto& [state, amps] : states) {
    c.states.push_back(state);
    c.amps.push_back(figure(name, state, amps));
  }
  c.charge.assign(c.states.size(), 0.0);
  c.time.assign(c.states.size(), 0);
  c.now_amps = c.amps.empty() ? 0.0 : c.amps[0];
  total_ += c.now_amps;
  channels_.push_back(std::move(c));
  return static_cast<int>(channels_.size()) - 1;
}

Device::DrawSink EnergyMeter::attach(const std::string& device, const std::vector<SupplyState>& table) {
  if (table.empty()) return nullptr;
  // Entry i of the table -> (channel, state within it).
  std::vector<std::pair<int, int>> map;
  std::map<std::string, std::vector<std::pair<std::string, double>>> parts;
  std::vector<std::string> order;
  for (const auto& s : table) {
    std::string part(s.part);
    if (!parts.count(part)) order.push_back(part);
    parts[part].emplace_back(std::string(s.state), s.amps);
  }
  std::map<std::string, int> channel_of;
  for (const auto& part : order)
    channel_of[part] = add_channel(part.empty() ? device : device + "." + part, parts[part]);
  std::map<std::string, int> seen;
  for (const auto& s : table) {
    std::string part(s.part);
    map.emplace_back(channel_of[part], seen[part]++);
  }
  return [this, map](Nanos t, int i) {
    if (i >= 0 && static_cast<std::size_t>(i) < map.size()) set(map[i].first, map[i].second, t);
  };
}

void EnergyMeter::set(int ch, int state, Nanos t, double amps) {
  Channel& c = channels_[static_cast<std::size_t>(ch)];
  double a = amps >= 0 ? amps : c.amps[static_cast<std::size_t>(state)];
  if (state == c.state && a == c.now_amps) return;
  for (auto& fn : before_) fn(t);
  auto s = static_cast<std::size_t>(c.state);
  c.charge[s] += c.now_amps * static_cast<double>(t - c.since) * 1e-9;
  c.time[s] += t - c.since;
  c.since = t;
  total_ += a - c.now_amps;
  c.state = state;
  c.now_amps = a;
  for (auto& fn : after_) fn(t);
}

void EnergyMeter::on_change(std::function<void(Nanos)> before, std::function<void(Nanos)> after) {
  if (before) before_.push_back(std::move(before));
  if (after) after_.push_back(std::move(after));
}

double EnergyMeter::charge(int ch, int state, Nanos t) const {
  const Channel& c = channels_[static_cast<std::size_t>(ch)];
  double q = c.charge[static_cast<std::size_t>(state)];
  if (c.state == state) q += c.now_amps * static_cast<double>(t - c.since) * 1e-9;
  return q;
}

double EnergyMeter::charge(int ch, Nanos t) const {
  double q = 0;
  for (std::size_t s = 0; s < channels_[static_cast<std::size_t>(ch)].states.size(); ++s)
    q += charge(ch, static_cast<int>(s), t);
  return q;
}

Nanos EnergyMeter::time_in(int ch, int state, Nanos t) const {
  const Channel& c = channels_[static_cast<std::size_t>(ch)];
  return c.time[static_cast<std::size_t>(state)] + (c.state == state ? t - c.since : 0);
}

int EnergyMeter::find(const std::string& name) const {
  for (std::size_t i = 0; i < channels_.size(); ++i)
    if (channels_[i].name == name) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> EnergyMeter::unused() const {
  std::vector<std::string> out;
  for (const auto& [key, amps] : overrides_)
    if (!used_.count(key)) out.push_back(key);
  return out;
}

std::vector<std::string> EnergyMeter::known() const {
  std::vector<std::string> out;
  for (const auto& c : channels_)
    for (const auto& s : c.states) out.push_back(c.name + "." + s);
  return out;
}

}  // namespace sim
