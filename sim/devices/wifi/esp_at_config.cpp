// The Wi-Fi module model's settings from its scenario section.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "devices/common/civil_time.h"
#include "devices/wifi/esp_at_module.h"
#include "scenario/scenario.h"

namespace sim {

namespace {

// Nanoseconds from a duration text ("1.5s", "200ms") or a number of seconds.
Nanos duration(const nlohmann::json& j, const std::string& where) {
  if (j.is_number() && j.get<double>() >= 0) return static_cast<Nanos>(j.get<double>() * kSec);
  if (j.is_string()) return parse_duration(j.get<std::string>());
  throw ScenarioError(where + " must be a duration such as \"2s\"");
}

void only_keys(const nlohmann::json& j, const std::set<std::string>& allowed, const std::string& where) {
  if (!j.is_object()) throw ScenarioError(where + " must be an object");
  for (const auto& [key, value] : j.items())
    if (!allowed.count(key)) throw ScenarioError(where + " has no field '" + key + "'");
}

template <class T>
void read(const nlohmann::json& j, const char* key, T& out, const std::string& where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw ScenarioError(where + "." + key + " has the wrong type");
  }
}

void read_duration(const nlohmann::json& j, const char* key, Nanos& out, const std::string& where) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = duration(*it, where + "." + key);
}

// "2024-11-05 08:15:30" as seconds since 1970.
int64_t parse_utc(const std::string& text) {
  auto t = seconds_from_text(text);
  if (!t) throw ScenarioError("wifi sntp.utc '" + text + "' is not YYYY-MM-DD hh:mm:ss");
  return *t;
}

}  // namespace

EspAtModule::Config EspAtModule::config_from(const nlohmann::json& s) {
  Config c;
  const std::string w = "wifi";
  only_keys(s, {"present", "silent", "boot_time", "latency", "mac", "rf_power", "networks", "remembered", "join_time",
                "refused_time", "scan_time", "join_timeout", "weakest_rssi", "sntp", "broker", "faults", "portal",
                "reply_jitter"},
            w);
  read(s, "silent", c.silent, w);
  read_duration(s, "boot_time", c.boot_time, w);
  read_duration(s, "latency", c.latency, w);
  read(s, "mac", c.mac, w);
  if (c.mac.size() != 17) throw ScenarioError("wifi.mac must be 17 characters, as 1a:fe:35:98:d3:7b");
  read(s, "rf_power", c.rf_power, w);
  if (c.rf_power < 40 || c.rf_power > 84) throw ScenarioError("wifi.rf_power must be 40 to 84 (0.25 dBm)");
  if (auto n = s.find("networks"); n != s.end() && !n->is_null()) {
    if (!n->is_array()) throw ScenarioError("wifi.networks must be a list");
    for (const auto& j : *n) {
      only_keys(j, {"ssid", "password", "signal"}, "wifi.networks[]");
      Network net;
      read(j, "ssid", net.ssid, "wifi.networks[]");
      read(j, "password", net.password, "wifi.networks[]");
      read(j, "signal", net.rssi, "wifi.networks[]");
      if (net.ssid.empty() || net.ssid.size() > 32) throw ScenarioError("wifi.networks[].ssid must be 1 to 32 bytes");
      if (net.password.size() > 64) throw ScenarioError("wifi.networks[].password must be at most 64 bytes");
      if (net.rssi > 0 || net.rssi < -120) throw ScenarioError("wifi.networks[].signal must be -120 to 0 dBm");
      c.networks.push_back(net);
    }
  }
  read(s, "remembered", c.remembered, w);
  read_duration(s, "join_time", c.join_time, w);
  read_duration(s, "refused_time", c.refused_time, w);
  read_duration(s, "scan_time", c.scan_time, w);
  read_duration(s, "join_timeout", c.join_timeout, w);
  read(s, "weakest_rssi", c.weakest_rssi, w);
  if (auto t = s.find("sntp"); t != s.end() && !t->is_null()) {
    only_keys(*t, {"reachable", "sync_time", "utc"}, "wifi.sntp");
    read(*t, "reachable", c.sntp_reachable, "wifi.sntp");
    read_duration(*t, "sync_time", c.sntp_time, "wifi.sntp");
    std::string utc;
    read(*t, "utc", utc, "wifi.sntp");
    if (!utc.empty()) c.utc_at_start = parse_utc(utc);
  }
  if (auto b = s.find("broker"); b != s.end() && !b->is_null()) {
    only_keys(*b, {"reachable", "connack", "certificates", "connect_time", "puback_time"}, "wifi.broker");
    read(*b, "reachable", c.broker_reachable, "wifi.broker");
    read(*b, "connack", c.broker_connack, "wifi.broker");
    if (c.broker_connack < 0 || c.broker_connack > 5) throw ScenarioError("wifi.broker.connack must be 0 to 5");
    if (auto k = b->find("certificates"); k != b->end() && k->is_object()) {
      // The stored certificates themselves: host files of the CA, the client
      // certificate and its key.
      only_keys(*k, {"ca", "cert", "key"}, "wifi.broker.certificates");
      for (auto [key, out] : {std::pair{"ca", &c.ca_pem}, {"cert", &c.cert_pem}, {"key", &c.key_pem}}) {
        std::string path;
        read(*k, key, path, "wifi.broker.certificates");
        if (path.empty()) throw ScenarioError(std::string("wifi.broker.certificates.") + key + " must name a file");
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ScenarioError(std::string("wifi.broker.certificates.") + key + ": cannot read " + path);
        *out = std::string(std::istreambuf_iterator<char>(in), {});
      }
      c.certificates = true;
    } else {
      read(*b, "certificates", c.certificates, "wifi.broker");
    }
    read_duration(*b, "connect_time", c.connect_time, "wifi.broker");
    read_duration(*b, "puback_time", c.puback_time, "wifi.broker");
  }
  if (auto f = s.find("faults"); f != s.end() && !f->is_null()) {
    only_keys(*f, {"disconnect_at", "disconnect_for", "network_lost_at", "network_lost_for", "broker_outages"},
              "wifi.faults");
    if (auto d = f->find("disconnect_at"); d != f->end() && !d->is_null())
      c.disconnect_at = duration(*d, "wifi.faults.disconnect_at");
    read_duration(*f, "disconnect_for", c.disconnect_for, "wifi.faults");
    if (auto d = f->find("network_lost_at"); d != f->end() && !d->is_null())
      c.network_lost_at = duration(*d, "wifi.faults.network_lost_at");
    read_duration(*f, "network_lost_for", c.network_lost_for, "wifi.faults");
    if (auto o = f->find("broker_outages"); o != f->end() && o->is_array())
      for (const auto& j : *o) {
        Nanos at = 0, away = 0;
        read_duration(j, "at", at, "wifi.faults.broker_outages");
        read_duration(j, "for", away, "wifi.faults.broker_outages");
        c.broker_outages.emplace_back(at, away);
      }
  }
  if (auto q = s.find("portal"); q != s.end() && !q->is_null()) {
    only_keys(*q, {"bridge", "port"}, "wifi.portal");
    read(*q, "bridge", c.portal_bridge, "wifi.portal");
    read(*q, "port", c.portal_port, "wifi.portal");
    if (c.portal_port < 0 || c.portal_port > 65535) throw ScenarioError("wifi.portal.port must be 0 to 65535");
  }
  return c;
}

}  // namespace sim
