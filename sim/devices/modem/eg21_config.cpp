// The EG21 model's settings from its scenario section.
#include <fstream>
#include <iterator>

#include "devices/modem/eg21_modem.h"
#include "devices/modem/eg21_text.h"

namespace sim {

using namespace eg21;

namespace {

Nanos duration_of(const nlohmann::json& sec, const char* key, Nanos fallback) {
  auto it = sec.find(key);
  if (it == sec.end() || it->is_null()) return fallback;
  if (it->is_number()) return static_cast<Nanos>(it->get<double>() * kSec);
  return parse_duration(it->get<std::string>());
}

template <class Rule>
std::vector<Rule> rules(const nlohmann::json& faults, const char* key, std::function<void(const nlohmann::json&, Rule&)> fill) {
  std::vector<Rule> out;
  auto it = faults.find(key);
  if (it == faults.end() || it->is_null()) return out;
  if (!it->is_array()) throw ScenarioError(std::string("modem faults.") + key + " must be a list");
  for (const auto& j : *it) {
    Rule r;
    r.command = get_or<std::string>(j, "command", "");
    if (r.command.empty()) throw ScenarioError(std::string("modem faults.") + key + " needs a command");
    fill(j, r);
    out.push_back(r);
  }
  return out;
}

}  // namespace

Eg21Modem::Config Eg21Modem::config_from(const nlohmann::json& s) {
  Config c;
  c.silent = get_or<bool>(s, "silent", c.silent);
  std::string supply = get_or<std::string>(s, "supply", "rail");
  if (supply == "rail") c.supply = Config::Supply::Rail;
  else if (supply == "always") c.supply = Config::Supply::Always;
  else if (supply == "none") c.supply = Config::Supply::None;
  else throw ScenarioError("modem supply must be rail, always or none");
  c.boot_time = duration_of(s, "boot_time", c.boot_time);
  c.latency = duration_of(s, "latency", c.latency);
  c.boot_urcs = get_or<bool>(s, "boot_urcs", c.boot_urcs);
  c.imei = get_or<std::string>(s, "imei", c.imei);
  c.revision = get_or<std::string>(s, "revision", c.revision);
  c.rssi = get_or<int>(s, "rssi", c.rssi);
  c.ber = get_or<int>(s, "ber", c.ber);
  if (auto it = s.find("network_time"); it != s.end()) {
    if (it->is_string()) c.network_time = parse_time(it->get<std::string>());
    else if (!it->is_null() && !(it->is_boolean() && !it->get<bool>()))
      throw ScenarioError("modem network_time must be a date and time, false or null");
    else c.network_time.reset();
  }
  c.zone_quarters = get_or<int>(s, "zone_quarters", c.zone_quarters);
  if (c.zone_quarters < -48 || c.zone_quarters > 56) throw ScenarioError("modem zone_quarters out of range");
  if (auto g = s.find("gnss"); g != s.end() && g->is_object()) {
    auto fa = g->find("fix_after");
    if (fa != g->end() && (fa->is_null() || (fa->is_boolean() && !fa->get<bool>()))) c.gnss.fix_after.reset();
    else if (fa != g->end()) c.gnss.fix_after = duration_of(*g, "fix_after", 0);
    c.gnss.latitude = get_or<double>(*g, "latitude", c.gnss.latitude);
    c.gnss.longitude = get_or<double>(*g, "longitude", c.gnss.longitude);
    c.gnss.altitude = get_or<double>(*g, "altitude", c.gnss.altitude);
    c.gnss.satellites = get_or<int>(*g, "satellites", c.gnss.satellites);
  }
  if (auto u = s.find("ufs"); u != s.end() && !u->is_null()) {
    // A list of names (stand-ins) or names with the host file that holds
    // each one's contents.
    c.ufs.clear();
    if (u->is_array()) {
      for (const auto& f : *u) {
        if (!f.is_string()) throw ScenarioError("modem ufs list must hold file names");
        c.ufs[f.get<std::string>()] = "";
      }
    } else if (u->is_object()) {
      for (const auto& [name, path] : u->items()) {
        if (!path.is_string()) throw ScenarioError("modem ufs." + name + " must be the path of a file");
        std::ifstream in(path.get<std::string>(), std::ios::binary);
        if (!in) throw ScenarioError("modem ufs." + name + ": cannot read " + path.get<std::string>());
        c.ufs[name] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    } else {
      throw ScenarioError("modem ufs must be a list of names or an object of name: file");
    }
  }
  if (auto b = s.find("broker"); b != s.end() && b->is_object()) {
    c.broker_reachable = get_or<bool>(*b, "reachable", c.broker_reachable);
    c.broker_connack = get_or<int>(*b, "connack", c.broker_connack);
    c.connect_retransmissions = get_or<int>(*b, "connect_retransmissions", c.connect_retransmissions);
    if (c.connect_retransmissions < 0 || c.connect_retransmissions > 10)
      throw ScenarioError("modem broker connect_retransmissions must be 0 to 10");
    c.broker_timing.open = duration_of(*b, "open_time", c.broker_timing.open);
    c.broker_timing.open_failure = duration_of(*b, "open_failure_time", c.broker_timing.open_failure);
    c.broker_timing.connack = duration_of(*b, "connack_time", c.broker_timing.connack);
    c.broker_timing.puback = duration_of(*b, "puback_time", c.broker_timing.puback);
  }
  if (auto f = s.find("faults"); f != s.end() && f->is_object()) {
    c.errors = rules<ErrorRule>(*f, "error", [](const nlohmann::json& j, ErrorRule& r) {
      r.times = get_or<int>(j, "times", -1);
      r.reply = get_or<std::string>(j, "reply", "ERROR");
    });
    c.splits = rules<SplitRule>(*f, "split", [](const nlohmann::json& j, SplitRule& r) {
      r.gap = duration_of(j, "gap", r.gap);
    });
    c.long_replies = rules<LongRule>(*f, "long_reply", [](const nlohmann::json& j, LongRule& r) {
      r.bytes = get_or<size_t>(j, "bytes", r.bytes);
    });
    c.delays = rules<DelayRule>(*f, "delay", [](const nlohmann::json& j, DelayRule& r) {
      r.times = get_or<int>(j, "times", -1);
      r.latency = duration_of(j, "latency", r.latency);
    });
    if (auto u = f->find("urc"); u != f->end() && u->is_array()) {
      for (const auto& j : *u) c.urcs.push_back({duration_of(j, "at", 0), get_or<std::string>(j, "text", "")});
    }
    if (auto d = f->find("disconnect_at"); d != f->end() && !d->is_null()) c.disconnect_at = duration_of(*f, "disconnect_at", 0);
    c.disconnect_for = duration_of(*f, "disconnect_for", 0);
    for (auto [key, list] : {std::pair{"broker_outages", &c.broker_outages}, {"network_losses", &c.network_losses}})
      if (auto o = f->find(key); o != f->end() && o->is_array())
        for (const auto& j : *o) list->emplace_back(duration_of(j, "at", 0), duration_of(j, "for", 0));
  }
  return c;
}

}  // namespace sim
