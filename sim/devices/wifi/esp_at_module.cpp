#include "devices/wifi/esp_at_module.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "scenario/scenario.h"

namespace sim {

namespace {

constexpr int kEnablePin = 12;  // PA12
constexpr Nanos kRestartDelay = 20 * kMs;
constexpr size_t kMaxPayload = 8192;
const Nanos kByteTime = static_cast<Nanos>(std::llround(10.0 * 1e9 / EspAtModule::kBaud));

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::optional<int> to_int(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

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
  int y, mo, d, h, mi, s;
  char sep;
  if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s) != 7 || mo < 1 || mo > 12 ||
      d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
    throw ScenarioError("wifi sntp.utc '" + text + "' is not YYYY-MM-DD hh:mm:ss");
  using namespace std::chrono;
  auto days = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  return days.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
}

// Parameters after '=': strings in double quotes with '\' escaping the next
// byte; an unescaped '"' or ',' inside a string ends it. None on a malformed
// list, which the module refuses.
using Param = EspAtModule::Param;
std::optional<std::vector<Param>> parse_params(const std::string& s) {
  std::vector<Param> out;
  size_t i = 0;
  for (;;) {
    Param p{"", false};
    if (i < s.size() && s[i] == '"') {
      p.quoted = true;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\') {
          if (i == s.size()) return std::nullopt;
          p.text += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else if (c == ',') {
          return std::nullopt;  // the parser splits there: the string is cut open
        } else {
          p.text += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"' || s[i] == '\\') return std::nullopt;
        p.text += s[i++];
      }
    }
    out.push_back(std::move(p));
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

bool is_int(const Param& p, int lo, int hi) {
  auto v = p.quoted ? std::nullopt : to_int(p.text);
  return v && *v >= lo && *v <= hi;
}
int int_of(const Param& p) { return *to_int(p.text); }
bool is_string(const Param& p, size_t max) { return p.quoted && p.text.size() <= max; }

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
    only_keys(*f, {"disconnect_at", "disconnect_for"}, "wifi.faults");
    if (auto d = f->find("disconnect_at"); d != f->end() && !d->is_null())
      c.disconnect_at = duration(*d, "wifi.faults.disconnect_at");
    read_duration(*f, "disconnect_for", c.disconnect_for, "wifi.faults");
  }
  if (auto q = s.find("portal"); q != s.end() && !q->is_null()) {
    only_keys(*q, {"bridge", "port"}, "wifi.portal");
    read(*q, "bridge", c.portal_bridge, "wifi.portal");
    read(*q, "port", c.portal_port, "wifi.portal");
    if (c.portal_port < 0 || c.portal_port > 65535) throw ScenarioError("wifi.portal.port must be 0 to 65535");
  }
  return c;
}

EspAtModule::EspAtModule(Scheduler& sched, Usart& usart, GpioPort& porta, Config config,
                         std::unique_ptr<BrokerLink> broker)
    : sched_(sched), usart_(usart), porta_(porta), cfg_(std::move(config)), broker_(std::move(broker)) {
  if (!broker_) {
    auto b = std::make_unique<InProcessBroker>();
    b->reachable = cfg_.broker_reachable;
    b->connack_code = cfg_.broker_connack;
    b->link = "wifi";
    in_process_ = b.get();
    broker_ = std::move(b);
  }
  porta_.watch(1u << kEnablePin, [this](int, bool level) { enable_changed(level); });
  if (cfg_.disconnect_at)
    sched_.at(*cfg_.disconnect_at, [this] {
      fault(now(), cfg_.disconnect_for == 0 ? std::string("disconnect_at: broker gone for good")
                                            : "disconnect_at: broker gone for " +
                                                  std::to_string(cfg_.disconnect_for / kSec) + " s");
      broker_lost();
    });
}

void EspAtModule::emit(const std::string& what) {
  for (auto& fn : events_) fn(now(), what);
}

void EspAtModule::enable_changed(bool high) {
  if (high && power_ == Power::Off) boot(0);
  else if (!high && power_ != Power::Off) switch_off();
}

void EspAtModule::reset_network_side() {
  for (int i = 0; i < kLinks; ++i) close_link(i, false);
  ap_ssid_.clear();
  mux_ = false;
  server_port_ = 0;
}

void EspAtModule::close_link(int link, bool report) {
  if (!link_open(link)) return;
  links_[link] = false;
  emit("link " + std::to_string(link) + " closed");
  if (report) send(std::to_string(link) + ",CLOSED\r\n");
  if (link_closed_) link_closed_(link);
}

void EspAtModule::switch_off() {
  reset_network_side();
  if (mqtt_ == Mqtt::Connected) broker_->disconnect();
  power_ = Power::Off;
  ++epoch_;
  emit("off");
}

void EspAtModule::boot(Nanos after) {
  reset_network_side();
  if (mqtt_ == Mqtt::Connected) broker_->disconnect();
  power_ = Power::Booting;
  uint64_t e = ++epoch_;
  ++command_;
  busy_ = false;
  echo_ = true;
  line_.clear();
  line_too_long_ = false;
  data_mode_ = false;
  joined_ssid_.clear();
  sntp_enabled_ = false;
  synced_ = false;
  user_set_ = false;
  mqtt_ = Mqtt::Idle;
  sched_.after(after + cfg_.boot_time, [this, e] {
    if (e != epoch_) return;
    power_ = Power::Ready;
    line_free_at_ = now();
    if (cfg_.silent) fault(now(), "silent: switched on, never answers");
    emit(cfg_.silent ? "ready (silent)" : "ready");
    send("\r\nready\r\n");
    if (!cfg_.remembered.empty() && (mode_ == 1 || mode_ == 3)) {
      const Network* net = nullptr;
      for (const auto& n : cfg_.networks)
        if (n.ssid == cfg_.remembered) net = &n;
      start_join(net, cfg_.remembered, false);
    }
  });
  emit("powered, booting");
}

void EspAtModule::send(const std::string& text, Nanos delay) {
  if (cfg_.silent || power_ != Power::Ready || text.empty()) return;
  uint64_t e = epoch_;
  if (delay > 0 && jitter_) delay += jitter_stream_.uniform(0, jitter_);
  Nanos t = std::max(now() + delay, line_free_at_);
  for (char c : text) {
    t += kByteTime;
    sched_.at(t, [this, e, c] {
      if (e == epoch_ && power_ == Power::Ready) usart_.deliver_from_peer(static_cast<uint8_t>(c), kBaud);
    });
  }
  line_free_at_ = t;
}

void EspAtModule::finish(const std::string& text, Nanos delay) {
  uint64_t e = epoch_, c = command_;
  sched_.after(delay, [this, e, c, text] {
    if (e != epoch_ || c != command_) return;
    busy_ = false;
    ++command_;
    send(text);
  });
}

void EspAtModule::on_byte_from_mcu(uint8_t byte, double baud) {
  if (power_ != Power::Ready) return;  // the module's UART is not up
  if (!uart_rates_match(baud, kBaud)) {
    violation(now(), "byte received at " + std::to_string(static_cast<long>(baud)) + " baud, expected 115200");
    return;
  }
  received_ += static_cast<char>(byte);
  if (data_mode_) {
    data_ += static_cast<char>(byte);
    if (data_.size() < data_expected_) return;
    if (data_link_ < 0) return finish_publish();
    data_mode_ = false;
    int link = data_link_;
    std::string bytes = std::move(data_);
    data_.clear();
    if (!link_open(link)) return finish("\r\nSEND FAIL\r\n", cfg_.latency);
    sent_to_[link] += bytes;
    if (link_data_) link_data_(link, bytes);
    finish("\r\nRecv " + std::to_string(bytes.size()) + " bytes\r\n\r\nSEND OK\r\n", cfg_.latency);
    return;
  }
  if (line_too_long_) {
    // The command buffer is full: only the line end is still looked for, and
    // the command is refused.
    bool end = byte == '\n' && last_byte_ == '\r';
    last_byte_ = byte;
    if (!end) return;
    line_too_long_ = false;
    violation(now(), "command line longer than 256 bytes");
    if (!busy_) send(kError, cfg_.latency);
    return;
  }
  line_ += static_cast<char>(byte);
  if (line_.size() >= 2 && line_.compare(line_.size() - 2, 2, "\r\n") == 0) {
    std::string line = line_.substr(0, line_.size() - 2);
    line_.clear();
    handle_line(line);
    return;
  }
  if (line_.size() >= kMaxLine) {
    line_too_long_ = true;
    last_byte_ = byte;
    line_.clear();
  }
}


void EspAtModule::handle_line(const std::string& line) {
  lines_.push_back(line);
  if (busy_) {
    send("busy p...\r\n", cfg_.latency);
    return;
  }
  if (echo_) send(line + "\r\n");
  if (!starts_with(line, "AT")) {
    send(kError, cfg_.latency);
    return;
  }
  execute(line.substr(2));
}

void EspAtModule::execute(const std::string& cmd) {
  const Nanos lat = cfg_.latency;
  std::string head = cmd.substr(0, cmd.find_first_of("=?"));
  std::string tail = cmd.substr(head.size());
  std::vector<Param> p;
  if (starts_with(tail, "=") && tail != "=?") {
    auto parsed = parse_params(tail.substr(1));
    if (!parsed) {
      send(kError, lat);
      return;
    }
    p = std::move(*parsed);
  }
  const bool query = tail == "?";
  const bool set = !p.empty();

  if (head.empty() && tail.empty()) return send(kOk, lat);
  if ((head == "E0" || head == "E1") && tail.empty()) {
    echo_ = head == "E1";
    return send(kOk, lat);
  }
  if (head == "+RST" && tail.empty()) {
    send(kOk, lat);
    // Commands go unanswered until the reboot, which drops anything queued.
    busy_ = true;
    ++command_;
    uint64_t e = epoch_;
    sched_.at(line_free_at_ + kRestartDelay, [this, e] {
      if (e == epoch_) boot(0);
    });
    return;
  }
  if (head == "+GMR" && tail.empty()) return send("AT version:2.2.0.0\r\n" + kOk, lat);
  if (head == "+CWMODE") {
    if (query) return send("+CWMODE:" + std::to_string(mode_) + "\r\n" + kOk, lat);
    if (!set || p.size() > 2 || !is_int(p[0], 0, 3)) return send(kError, lat);
    mode_ = int_of(p[0]);
    if (mode_ == 0 || mode_ == 1) reset_network_side();
    if ((mode_ == 0 || mode_ == 2) && joined()) {
      send("WIFI DISCONNECT\r\n", lat);
      lose_network();
    }
    return send(kOk, lat);
  }
  if (head == "+CWJAP") {
    if (query) {
      if (!joined()) return send("No AP\r\n" + kOk, lat);
      int rssi = -55;
      for (const auto& n : cfg_.networks)
        if (n.ssid == joined_ssid_) rssi = n.rssi;
      return send("+CWJAP:\"" + joined_ssid_ + "\",\"0a:1b:2c:3d:4e:5f\",6," + std::to_string(rssi) + ",0\r\n" + kOk,
                  lat);
    }
    return cwjap(p);
  }
  if (head == "+CWQAP" && tail.empty()) {
    ++join_epoch_;
    if (joined()) {
      send("WIFI DISCONNECT\r\n", lat);
      lose_network();
    }
    return send(kOk, lat);
  }
  if (head == "+CIPSTAMAC" && query) return send("+CIPSTAMAC:\"" + cfg_.mac + "\"\r\n" + kOk, lat);
  if (head == "+RFPOWER" && query) return send("+RFPOWER:" + std::to_string(cfg_.rf_power) + "\r\n" + kOk, lat);
  if (head == "+CIPSNTPCFG") {
    if (query) return send("+CIPSNTPCFG:" + std::to_string(sntp_enabled_) + "," + std::to_string(timezone_) + "\r\n" + kOk, lat);
    if (!set || p.size() > 5 || !is_int(p[0], 0, 1)) return send(kError, lat);
    if (p.size() >= 2) {
      // A time zone in hours (-12 to 14) or as UTC offset hhmm.
      if (p[1].quoted) return send(kError, lat);
      auto tz = to_int(p[1].text);
      bool hours = tz && *tz >= -12 && *tz <= 14;
      bool hhmm = tz && std::abs(*tz) >= 100 && *tz >= -1200 && *tz <= 1400 && std::abs(*tz) % 100 < 60;
      if (!hours && !hhmm) return send(kError, lat);
      timezone_ = *tz;
    }
    for (size_t i = 2; i < p.size(); ++i)
      if (!is_string(p[i], 64) || p[i].text.empty()) return send(kError, lat);
    sntp_enabled_ = int_of(p[0]) == 1;
    send(kOk, lat);
    if (sntp_enabled_) maybe_sync_time();
    return;
  }
  if (head == "+CIPSNTPTIME" && query) return send("+CIPSNTPTIME:" + clock_text() + "\r\nOK\r\n", lat);
  if (head == "+MQTTUSERCFG") return mqtt_userconfig(p);
  if (head == "+MQTTCONN") {
    if (query) {
      int state = mqtt_ == Mqtt::Connected ? 4 : user_set_ ? 1 : 0;
      return send("+MQTTCONN:0," + std::to_string(state) + "," + std::to_string(user_.scheme) + ",\"" + mqtt_host_ +
                      "\",\"" + std::to_string(mqtt_port_) + "\",\"\"," + std::to_string(mqtt_reconnect_) + "\r\n" + kOk,
                  lat);
    }
    return mqtt_connect(p);
  }
  if (head == "+MQTTPUBRAW") return mqtt_pubraw(p);
  if (head == "+CWSAP" && set) {
    if (mode_ != 2 && mode_ != 3) return send(kError, lat);
    if (p.size() < 4 || p.size() > 6 || !is_string(p[0], 32) || p[0].text.empty() || !is_string(p[1], 64) ||
        !is_int(p[2], 1, 13) || !is_int(p[3], 0, 4) || int_of(p[3]) == 1)
      return send(kError, lat);
    bool open = int_of(p[3]) == 0;
    if (open != p[1].text.empty() || (!open && p[1].text.size() < 8)) return send(kError, lat);
    ap_ssid_ = p[0].text;
    emit("access point " + ap_ssid_ + (open ? " up (open)" : " up"));
    return send(kOk, lat);
  }
  if (head == "+CIPMUX" && set) {
    if (p.size() != 1 || !is_int(p[0], 0, 1) || (server_listening() && int_of(p[0]) == 0)) return send(kError, lat);
    mux_ = int_of(p[0]) == 1;
    return send(kOk, lat);
  }
  if (head == "+CIPSERVER" && set) {
    if (p.size() > 2 || !is_int(p[0], 0, 1)) return send(kError, lat);
    if (int_of(p[0]) == 0) {
      for (int i = 0; i < kLinks; ++i) close_link(i, true);
      if (server_listening()) emit("server off");
      server_port_ = 0;
      return send(kOk, lat);
    }
    int port = p.size() == 2 && is_int(p[1], 1, 65535) ? int_of(p[1]) : p.size() == 2 ? -1 : 333;
    if (!mux_ || port < 0) return send(kError, lat);
    if (server_listening()) return send("no change\r\n" + kOk, lat);
    server_port_ = port;
    emit("server on port " + std::to_string(port));
    return send(kOk, lat);
  }
  if (head == "+CIPSEND" && set) {
    if (!mux_ || p.size() != 2 || !is_int(p[0], 0, kLinks - 1) || !is_int(p[1], 1, 2048) || !link_open(int_of(p[0])))
      return send(kError, lat);
    data_link_ = int_of(p[0]);
    data_mode_ = true;
    data_expected_ = static_cast<size_t>(int_of(p[1]));
    data_.clear();
    busy_ = true;
    ++command_;
    return send("\r\nOK\r\n\r\n>", lat);
  }
  if (head == "+CIPCLOSE" && set) {
    if (p.size() != 1 || !is_int(p[0], 0, 5)) return send(kError, lat);
    int link = int_of(p[0]);
    if (link == 5) {
      for (int i = 0; i < kLinks; ++i) close_link(i, true);
      return send(kOk, lat);
    }
    if (!link_open(link)) return send(kError, lat);
    close_link(link, true);
    return send(kOk, lat);
  }
  if (head == "+MQTTCLEAN") {
    if (p.size() != 1 || !is_int(p[0], 0, 0)) return send(kError, lat);
    if (mqtt_ == Mqtt::Connected) broker_->disconnect();
    if (mqtt_ != Mqtt::Idle) emit("MQTT closed");
    mqtt_ = Mqtt::Idle;
    user_set_ = false;
    return send(kOk, lat);
  }
  send(kError, lat);
}

bool EspAtModule::station_joins(const std::string& mac) {
  if (power_ != Power::Ready || !access_point_up()) return false;
  emit("station " + mac + " joined the access point");
  send("+STA_CONNECTED:\"" + mac + "\"\r\n");
  send("+DIST_STA_IP:\"" + mac + "\",\"192.168.4.2\"\r\n");
  return true;
}

int EspAtModule::client_connects() {
  if (power_ != Power::Ready || !server_listening()) return -1;
  for (int i = 0; i < kLinks; ++i) {
    if (links_[i]) continue;
    links_[i] = true;
    sent_to_[i].clear();
    emit("client on link " + std::to_string(i));
    send(std::to_string(i) + ",CONNECT\r\n");
    return i;
  }
  return -1;
}

void EspAtModule::client_sends(int link, const std::string& bytes) {
  if (!link_open(link)) return;
  emit("link " + std::to_string(link) + ": " + std::to_string(bytes.size()) + " bytes from the client");
  // Each TCP segment is relayed as it comes; no line end follows the data.
  for (size_t at = 0; at < bytes.size(); at += kSegment) {
    std::string part = bytes.substr(at, kSegment);
    send("\r\n+IPD," + std::to_string(link) + "," + std::to_string(part.size()) + ":" + part);
  }
}

void EspAtModule::client_closes(int link) { close_link(link, true); }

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
  const Network* net = nullptr;
  for (const auto& n : cfg_.networks)
    if (n.ssid == p[0].text) net = &n;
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

void EspAtModule::mqtt_userconfig(const std::vector<Param>& p) {
  const Nanos lat = cfg_.latency;
  if (p.size() != 8 || !is_int(p[0], 0, 0) || !is_int(p[1], 1, 10) || !is_string(p[2], 256) || p[2].text.empty() ||
      !is_string(p[3], 64) || !is_string(p[4], 64) || !is_int(p[5], 0, 255) || !is_int(p[6], 0, 255) ||
      !is_string(p[7], 32))
    return send(kError, lat);
  if (mqtt_ == Mqtt::Connected || mqtt_ == Mqtt::Connecting) return send(kError, lat);
  user_ = {int_of(p[1]), p[2].text, p[3].text, p[4].text};
  user_set_ = true;
  send(kOk, lat);
}

void EspAtModule::mqtt_connect(const std::vector<Param>& p) {
  const Nanos lat = cfg_.latency;
  if (p.size() != 4 || !is_int(p[0], 0, 0) || !is_string(p[1], 128) || p[1].text.empty() ||
      !is_int(p[2], 1, 65535) || !is_int(p[3], 0, 1))
    return send(kError, lat);
  if (!user_set_ || mqtt_ == Mqtt::Connected) return send(kError, lat);
  mqtt_host_ = p[1].text;
  mqtt_port_ = int_of(p[2]);
  mqtt_reconnect_ = int_of(p[3]) == 1;
  busy_ = true;
  ++command_;
  mqtt_ = Mqtt::Connecting;
  uint64_t e = epoch_, c = command_;
  sched_.after(cfg_.connect_time, [this, e, c] {
    if (e == epoch_ && c == command_) mqtt_try_connect(true);
  });
}

void EspAtModule::mqtt_try_connect(bool reply) {
  const int s = user_.scheme;
  const bool tls = s >= 2 && s != 6;
  const bool verify_server = s == 3 || s == 5 || s == 8 || s == 10;
  const bool client_cert = s == 4 || s == 5 || s == 9 || s == 10;
  std::string why;
  if (!joined()) why = "no network";
  else if (verify_server && !synced_) why = "TLS: server certificate not checked, the clock is not set";
  else if ((verify_server || client_cert) && !cfg_.certificates) why = "TLS: no certificates stored";
  else if (now() < broker_back_at_) why = "broker unreachable";
  else if (int r = broker_->open(mqtt_host_, mqtt_port_, credentials(tls, verify_server, client_cert)); r != 0)
    why = "broker unreachable or TLS refused" + (broker_->why().empty() ? "" : " (" + broker_->why() + ")");
  else if (int code = broker_->connect(user_.client_id); code != 0) why = "refused by the broker (" + std::to_string(code) + ")";

  if (why.empty()) {
    mqtt_ = Mqtt::Connected;
    watch_session();
    emit("MQTT connected to " + mqtt_host_ + ":" + std::to_string(mqtt_port_));
    std::string report = "+MQTTCONNECTED:0," + std::to_string(s) + ",\"" + mqtt_host_ + "\",\"" +
                         std::to_string(mqtt_port_) + "\",\"\"," + std::to_string(mqtt_reconnect_) + "\r\n";
    if (reply) {
      send(report);
      finish(kOk, 0);
    } else {
      send(report);
    }
    return;
  }
  if (reply) {
    emit("MQTT connection failed: " + why);
    mqtt_ = Mqtt::Idle;
    send("+MQTTDISCONNECTED:0\r\n");
    finish(kError, 0);
    return;
  }
  // Reconnecting on its own: try again later.
  uint64_t e = epoch_;
  sched_.after(cfg_.reconnect_interval, [this, e] {
    if (e == epoch_ && mqtt_ == Mqtt::Lost) mqtt_try_connect(false);
  });
}

TlsCredentials EspAtModule::credentials(bool tls, bool verify_server, bool client_cert) const {
  TlsCredentials t;
  t.tls = tls;
  t.verify_server = verify_server;
  t.client_certificate = client_cert;
  if (verify_server) t.ca = cfg_.ca_pem;
  if (client_cert) {
    t.cert = cfg_.cert_pem;
    t.key = cfg_.key_pem;
  }
  return t;
}

// While connected the broker may close the session at any time; the module
// notices the closed connection at once. Checked each second of virtual time.
void EspAtModule::watch_session() {
  if (watching_) return;
  watching_ = true;
  sched_.after(kSec, [this] {
    watching_ = false;
    if (power_ != Power::Ready || mqtt_ != Mqtt::Connected) return;
    if (broker_->alive()) return watch_session();
    session_lost("MQTT disconnected: connection closed by the broker");
  });
}

void EspAtModule::broker_lost() {
  broker_back_at_ = cfg_.disconnect_for == 0 ? kNever : now() + cfg_.disconnect_for;
  if (power_ != Power::Ready || mqtt_ != Mqtt::Connected) return;
  session_lost("MQTT disconnected by the broker");
}

void EspAtModule::session_lost(const std::string& why) {
  broker_->disconnect();
  mqtt_ = Mqtt::Lost;
  emit(why);
  send("+MQTTDISCONNECTED:0\r\n");
  if (!mqtt_reconnect_) {
    mqtt_ = Mqtt::Idle;
    return;
  }
  uint64_t e = epoch_;
  sched_.after(cfg_.reconnect_interval, [this, e] {
    if (e == epoch_ && mqtt_ == Mqtt::Lost) mqtt_try_connect(false);
  });
}

void EspAtModule::mqtt_pubraw(const std::vector<Param>& p) {
  const Nanos lat = cfg_.latency;
  if (p.size() != 5 || !is_int(p[0], 0, 0) || !is_string(p[1], 128) || p[1].text.empty() ||
      !is_int(p[2], 1, static_cast<int>(kMaxPayload)) || !is_int(p[3], 0, 2) || !is_int(p[4], 0, 1))
    return send(kError, lat);
  if (p[1].text.find('\0') != std::string::npos) return send(kError, lat);
  if (mqtt_ != Mqtt::Connected) return send(kError, lat);
  data_link_ = -1;
  pending_ = PublishRecord{0, user_.client_id, p[1].text, int_of(p[3]), int_of(p[4]) == 1, 0, ""};
  data_mode_ = true;
  data_expected_ = static_cast<size_t>(int_of(p[2]));
  data_.clear();
  busy_ = true;
  ++command_;
  send("\r\nOK\r\n\r\n>", lat);
}

void EspAtModule::finish_publish() {
  data_mode_ = false;
  pending_.payload = std::move(data_);
  data_.clear();
  pending_.time = now();
  bool accepted = mqtt_ == Mqtt::Connected && broker_->publish(pending_);
  emit("publish " + pending_.topic + " (" + std::to_string(pending_.payload.size()) + " bytes, qos " +
       std::to_string(pending_.qos) + ")" + (accepted ? "" : " not delivered"));
  Nanos report = pending_.qos > 0 && accepted ? cfg_.puback_time : cfg_.latency;
  finish(accepted ? "+MQTTPUB:OK\r\n" : "+MQTTPUB:FAIL\r\n", report);
  // A message the broker hung up on ends the session.
  if (!accepted && mqtt_ == Mqtt::Connected && !broker_->alive()) session_lost("MQTT disconnected: closed by the broker");
}

}  // namespace sim
