// The Wi-Fi module model's station side: joining a network, and the time
// from SNTP.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "devices/wifi/esp_at_module.h"
#include "devices/wifi/esp_at_text.h"

namespace sim {

using namespace esp_at;

void EspAtModule::cwjap(const std::vector<Param>& p) {
  const Nanos lat = cfg_.latency;
  last_join_.clear();
  for (const auto& q : p) last_join_.push_back(q.text);
  if (p.size() < 2 || !is_string(p[0], 32) || p[0].text.empty() || !is_string(p[1], 64)) return send(kError, lat);
  for (const auto& q : p)
    for (char c : q.text)
      if (c == '\0') return send(kError, lat);
  if (mode_ != 1 && mode_ != 3) return send(kError, lat);
  if (joined()) {
    send("WIFI DISCONNECT\r\n", lat);
    lose_network();
  }
  const Network* net = network_named(p[0].text);
  busy_ = true;
  ++command_;
  if (net && net->password != p[1].text) {
    uint64_t e = epoch_, j = ++join_epoch_;
    emit("join refused by " + net->ssid + ": wrong password");
    sched_.after(cfg_.refused_time, [this, e, j] {
      if (e == epoch_ && j == join_epoch_) send("WIFI DISCONNECT\r\n");
    });
    finish("+CWJAP:2\r\n" + kError, cfg_.refused_time);
    return;
  }
  start_join(net, p[0].text, true);
}

void EspAtModule::start_join(const Network* net, const std::string& ssid, bool reply) {
  uint64_t e = epoch_, j = ++join_epoch_;
  if (!net) {
    emit("network " + ssid + " not found");
    if (reply) finish("+CWJAP:3\r\n" + kError, cfg_.scan_time);
    return;
  }
  if (net->rssi < cfg_.weakest_rssi) {
    emit("network " + ssid + " too weak to join");
    if (reply) finish("+CWJAP:1\r\n" + kError, cfg_.join_timeout);
    return;
  }
  Nanos connected_at = cfg_.join_time > 300 * kMs ? cfg_.join_time - 300 * kMs : 0;
  sched_.after(connected_at, [this, e, j] {
    if (e == epoch_ && j == join_epoch_) send("WIFI CONNECTED\r\n");
  });
  sched_.after(cfg_.join_time, [this, e, j, ssid = net->ssid] {
    if (e != epoch_ || j != join_epoch_) return;
    joined_ssid_ = ssid;
    cfg_.remembered = ssid;  // kept in flash for the next start
    emit("joined " + ssid);
    send("WIFI GOT IP\r\n");
    maybe_sync_time();
  });
  if (reply) finish(kOk, cfg_.join_time);
}

const EspAtModule::Network* EspAtModule::network_named(const std::string& ssid) const {
  if (now() < networks_back_at_) return nullptr;
  const Network* net = nullptr;
  for (const auto& n : cfg_.networks)
    if (n.ssid == ssid) net = &n;
  return net;
}

void EspAtModule::networks_lost(Nanos away_for) {
  networks_back_at_ = std::max(networks_back_at_, away_for >= kNever - now() ? kNever : now() + away_for);
  ++join_epoch_;  // a join under way does not complete
  if (power_ != Power::Ready || !joined()) return;
  emit("network " + joined_ssid_ + " lost");
  send("WIFI DISCONNECT\r\n");
  lose_network();
}

void EspAtModule::lose_network() {
  joined_ssid_.clear();
  if (mqtt_ == Mqtt::Connected) {
    broker_->disconnect();
    mqtt_ = Mqtt::Lost;
    send("+MQTTDISCONNECTED:0\r\n");
    emit("MQTT disconnected (network lost)");
  }
}

void EspAtModule::maybe_sync_time() {
  if (!sntp_enabled_ || !joined() || !cfg_.sntp_reachable) return;
  uint64_t e = epoch_;
  sched_.after(cfg_.sntp_time, [this, e] {
    if (e != epoch_ || !sntp_enabled_ || !joined()) return;
    synced_ = true;
    synced_at_ = now();
    emit("time synchronised");
    send("+TIME_UPDATED\r\n");
  });
}

std::string EspAtModule::clock_text() const {
  using namespace std::chrono;
  int64_t t;
  if (synced_) {
    int offset = std::abs(timezone_) < 100 ? timezone_ * 3600 : (timezone_ / 100) * 3600 + (timezone_ % 100) * 60;
    t = cfg_.utc_at_start + static_cast<int64_t>(now() / kSec) + offset;
  } else {
    t = static_cast<int64_t>(now() / kSec) % 86400;  // 1970: not synchronised
  }
  sys_seconds s{seconds{t}};
  auto day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss hms{s - day};
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %s %2u %02d:%02d:%02d %d", kDays[weekday{day}.c_encoding()],
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(ymd.year()));
  return buf;
}

}  // namespace sim
