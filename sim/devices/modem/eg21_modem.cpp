#include "devices/modem/eg21_modem.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "scenario/scenario.h"

namespace sim {

namespace {

constexpr int kPwrKeyPin = 11;   // PA11
constexpr int kResetPin = 8;     // PA8
constexpr int kRail4VPin = 4;    // PB4
constexpr Nanos kPowerOnHold = 500 * kMs;
constexpr Nanos kPowerOffHold = 650 * kMs;
constexpr Nanos kResetHold = 150 * kMs;
constexpr Nanos kPowerDownTime = 2 * kSec;
constexpr size_t kMaxLine = 1024;
constexpr size_t kMaxPayload = 1500;
// 10 bits per byte (start, 8 data, stop).
const Nanos kByteTime = static_cast<Nanos>(std::llround(10.0 * 1e9 / Eg21Modem::kBaud));

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
std::string cme(int code) { return "\r\n+CME ERROR: " + std::to_string(code) + "\r\n"; }
std::string info(const std::string& line) { return "\r\n" + line + "\r\n"; }

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Parameters after '=': split at commas outside quotes, quotes removed.
std::vector<std::string> split_args(const std::string& text) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

std::optional<int> to_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])) || v > 100000000) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

Nanos duration_of(const nlohmann::json& sec, const char* key, Nanos fallback) {
  auto it = sec.find(key);
  if (it == sec.end() || it->is_null()) return fallback;
  if (it->is_number()) return static_cast<Nanos>(it->get<double>() * kSec);
  return parse_duration(it->get<std::string>());
}

// "2024-03-15 09:05:07" (or with a 'T') as seconds since 1970.
int64_t parse_time(const std::string& text) {
  int y, mo, d, h, mi, s;
  char sep;
  if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s) != 7 || mo < 1 || mo > 12 ||
      d < 1 || d > 31 || h > 23 || mi > 59 || s > 59)
    throw ScenarioError("modem network_time '" + text + "' is not YYYY-MM-DD hh:mm:ss");
  using namespace std::chrono;
  auto days = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  return days.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
}

struct Civil {
  int year, month, day, hour, minute, second;
};
Civil civil(int64_t t) {
  using namespace std::chrono;
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60)};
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
  }
  return c;
}

Eg21Modem::Eg21Modem(Scheduler& sched, Usart& usart, GpioPort& porta, GpioPort& portb, Config config,
                     std::unique_ptr<BrokerLink> broker)
    : sched_(sched), usart_(usart), porta_(porta), portb_(portb), cfg_(std::move(config)), broker_(std::move(broker)) {
  if (!broker_) {
    auto b = std::make_unique<InProcessBroker>();
    b->reachable = cfg_.broker_reachable;
    b->connack_code = cfg_.broker_connack;
    in_process_ = b.get();
    broker_ = std::move(b);
  }
  porta_.watch(1u << kPwrKeyPin, [this](int, bool level) { key_changed(level); });
  porta_.watch(1u << kResetPin, [this](int, bool level) { reset_changed(level); });
  if (cfg_.supply == Config::Supply::Rail) {
    rail_ = std::make_unique<SupplyRail>(sched_, portb_, kRail4VPin);
    rail_->on_change([this](bool on) { supply_changed(on); });
  }
  for (const auto& u : cfg_.urcs) {
    sched_.at(u.at, [this, text = u.text] {
      if (power_ != Power::Ready) return;
      fault(now(), "urc: sent \"" + text + "\"");
      // An injected session report ends the session it names, as a real one does.
      int idx = -1, err = 0;
      if (std::sscanf(text.c_str(), "+QMTSTAT: %d,%d", &idx, &err) == 2 && idx >= 0 && idx <= 5 &&
          clients_[idx].state != Session::Closed) {
        if (clients_[idx].state == Session::Connected) broker_->disconnect();
        clients_[idx].state = Session::Closed;
        emit("session closed (injected " + text + ")");
      }
      send(info(text), now());
    });
  }
  if (cfg_.disconnect_at) sched_.at(*cfg_.disconnect_at, [this] { broker_drops(); });
}

void Eg21Modem::broker_drops() {
  broker_back_at_ = cfg_.disconnect_for == 0 ? kNever : now() + cfg_.disconnect_for;
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].state == Session::Connected) session_lost(static_cast<int>(i), 1, "closed by the broker");
  }
}

void Eg21Modem::session_lost(int idx, int err, const std::string& why) {
  Client& c = clients_[idx];
  if (c.state == Session::Closed) return;
  if (c.state == Session::Connected) broker_->disconnect();
  c.state = Session::Closed;
  std::string detail = broker_->why();
  emit("session lost, client " + c.client_id + ": " + why + (detail.empty() ? "" : " (" + detail + ")"));
  send(info("+QMTSTAT: " + std::to_string(idx) + "," + std::to_string(err)), now());
}

// While a session is up the broker may close it at any time; the module
// notices the closed connection at once. Checked each second of virtual time.
void Eg21Modem::watch_session() {
  if (watching_) return;
  watching_ = true;
  sched_.after(kSec, [this] {
    watching_ = false;
    if (power_ == Power::Off) return;
    bool any = false;
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i].state != Session::Connected) continue;
      if (!broker_->alive()) session_lost(static_cast<int>(i), 1, "connection closed by the broker");
      else any = true;
    }
    if (any) watch_session();
  });
}

void Eg21Modem::emit(const std::string& what) {
  for (auto& fn : events_) fn(now(), what);
}

bool Eg21Modem::supplied() const {
  switch (cfg_.supply) {
    case Config::Supply::Always: return true;
    case Config::Supply::None: return false;
    case Config::Supply::Rail: return rail_->powered();
  }
  return false;
}

void Eg21Modem::supply_changed(bool on) {
  if (!on && power_ != Power::Off) switch_off("supply lost");
}

void Eg21Modem::switch_off(const std::string& why) {
  power_ = Power::Off;
  ++epoch_;
  data_mode_ = false;
  line_.clear();
  for (auto& c : clients_) {
    if (c.state == Session::Connected) broker_->disconnect();
    c = Client{};
  }
  emit("off (" + why + ")");
}

void Eg21Modem::key_changed(bool pressed) {
  if (pressed == key_down_) return;
  key_down_ = pressed;
  if (pressed) {
    key_down_at_ = now();
    power_at_press_ = power_;
    if (power_ == Power::Off) {
      Nanos press = key_down_at_;
      sched_.at(press + kPowerOnHold, [this, press] {
        if (key_down_ && key_down_at_ == press && power_ == Power::Off && supplied()) start_boot(press + cfg_.boot_time);
      });
    }
    return;
  }
  Nanos held = now() - key_down_at_;
  if (power_at_press_ == Power::Off && power_ == Power::Off && held < kPowerOnHold) {
    violation(now(), "PWRKEY held " + std::to_string(held / kMs) + " ms, too short to switch on (500 ms)");
  } else if (power_at_press_ != Power::Off && power_ != Power::Off && held >= kPowerOffHold) {
    // A long press while on is the power-down request.
    send(info("NORMAL POWER DOWN"), now());
    uint64_t e = ++epoch_;
    sched_.after(kPowerDownTime, [this, e] {
      if (e == epoch_) switch_off("power key");
    });
  }
}

void Eg21Modem::reset_changed(bool asserted) {
  if (asserted) {
    reset_at_ = now();
    return;
  }
  if (power_ == Power::Off || now() - reset_at_ < kResetHold) return;
  switch_off("reset");
  start_boot(now() + cfg_.boot_time - kPowerOnHold);
}

void Eg21Modem::start_boot(Nanos ready_at) {
  power_ = Power::Booting;
  uint64_t e = ++epoch_;
  echo_ = true;
  gnss_on_ = false;
  line_.clear();
  data_mode_ = false;
  clients_.assign(6, Client{});
  tls_.assign(6, TlsContext{});
  emit("powered, booting");
  sched_.at(std::max(ready_at, now()), [this, e] {
    if (e == epoch_) become_ready();
  });
}

void Eg21Modem::become_ready() {
  power_ = Power::Ready;
  ready_at_ = now();
  line_free_at_ = now();
  if (cfg_.silent) {
    fault(now(), "silent: switched on, never answers");
    emit("ready (silent)");
    return;
  }
  emit("ready");
  send(info("RDY"), now());
  if (cfg_.boot_urcs) {
    send(info("+CPIN: READY"), now() + 1500 * kMs);
    send(info("+QUSIM: 1"), now() + 1600 * kMs);
  }
}

void Eg21Modem::send(const std::string& text, Nanos at) {
  if (cfg_.silent || power_ == Power::Off || text.empty()) return;
  uint64_t e = epoch_;
  Nanos t = std::max({at, now(), line_free_at_});
  for (char c : text) {
    t += kByteTime;
    sched_.at(t, [this, e, c] {
      if (e == epoch_ && power_ != Power::Off) usart_.deliver_from_peer(static_cast<uint8_t>(c), kBaud);
    });
  }
  line_free_at_ = t;
}

void Eg21Modem::on_byte_from_mcu(uint8_t byte, double baud) {
  if (power_ != Power::Ready) return;  // the module's UART is not up
  if (!uart_rates_match(baud, kBaud)) {
    violation(now(), "byte received at " + std::to_string(static_cast<long>(baud)) + " baud, expected 115200");
    return;
  }
  received_ += static_cast<char>(byte);
  if (cfg_.silent) return;
  if (data_mode_) {
    // The line feed that ends the announce line comes before the prompt and
    // belongs to the command, not to the payload.
    if (byte == '\n' && data_.empty() && now() < data_from_) return;
    if (now() < data_from_ && !early_payload_) {
      early_payload_ = true;
      violation(now(), "publish payload sent before the '>' prompt");
    }
    data_ += static_cast<char>(byte);
    if (data_.size() == data_expected_) finish_publish();
    return;
  }
  if (byte == '\n' && line_.empty()) return;  // the line feed after a carriage return
  if (byte == '\r') {
    std::string line = std::move(line_);
    line_.clear();
    handle_line(line);
    return;
  }
  if (line_.size() >= kMaxLine) {
    violation(now(), "command line longer than " + std::to_string(kMaxLine) + " bytes");
    line_.clear();
  }
  line_ += static_cast<char>(byte);
}

void Eg21Modem::handle_line(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && line.front() == '\n') line.erase(line.begin());
  lines_.push_back(line);
  if (echo_) send(line + "\r", now());
  if (line.size() < 2 || upper(line.substr(0, 2)) != "AT") return;  // not a command: ignored

  Reply reply;
  bool injected = false;
  for (auto& r : cfg_.errors) {
    if (r.times != 0 && starts_with(line, r.command)) {
      if (r.times > 0) --r.times;
      reply = {info(r.reply), cfg_.latency};
      injected = true;
      fault(now(), "error: " + r.reply + " in reply to " + r.command);  // not the line: it may hold credentials
      break;
    }
  }
  if (!injected) {
    // Spaces outside string constants are ignored in a command line (V.250),
    // so padded numbers such as "    7" read as 7.
    std::string cmd;
    bool quoted = false;
    for (char ch : line.substr(2)) {
      if (ch == '"') quoted = !quoted;
      if (ch != ' ' || quoted) cmd += ch;
    }
    if (!cmd.empty() && cmd.back() == ';') cmd.pop_back();  // one command of a concatenation
    reply = execute(cmd);
  }
  for (auto& r : cfg_.delays) {
    if (r.times == 0 || !starts_with(line, r.command)) continue;
    if (r.times > 0) --r.times;
    reply.latency = r.latency;
    // A prompt held back holds back the start of the input with it.
    if (data_mode_) data_from_ = std::max(now() + r.latency, line_free_at_);
    break;
  }
  respond(line, std::move(reply));
}

void Eg21Modem::respond(const std::string& line, Reply reply) {
  for (const auto& r : cfg_.long_replies) {
    if (!starts_with(line, r.command) || reply.text.size() >= r.bytes) continue;
    // A long information line in front of the final result.
    size_t cut = reply.text.rfind("\r\n", reply.text.size() >= 3 ? reply.text.size() - 3 : 0);
    if (cut == std::string::npos) cut = 0;
    size_t pad = r.bytes - reply.text.size();
    fault(now(), "long_reply: reply to " + r.command + " padded to " + std::to_string(r.bytes) + " bytes");
    std::string filler = "\r\n+QINFO: \"" + std::string(pad > 16 ? pad - 16 : 1, 'x') + "\"\r\n";
    reply.text.insert(cut, filler);
  }
  for (const auto& s : cfg_.splits) {
    if (!starts_with(line, s.command) || reply.text.size() < 2) continue;
    size_t half = reply.text.size() / 2;
    fault(now(), "split: reply to " + s.command + " paused " + std::to_string(s.gap / kMs) + " ms");
    send_after(reply.text.substr(0, half), reply.latency);
    send(reply.text.substr(half), line_free_at_ + s.gap);
    return;
  }
  send_after(reply.text, reply.latency);
}

Eg21Modem::Reply Eg21Modem::execute(const std::string& cmd_in) {
  const Nanos lat = cfg_.latency;
  std::string cmd = cmd_in;
  std::string head = upper(cmd.substr(0, cmd.find_first_of("=?")));
  std::string tail = cmd.size() > head.size() ? cmd.substr(head.size()) : "";
  std::vector<std::string> args = starts_with(tail, "=") && tail != "=?" ? split_args(tail.substr(1)) : std::vector<std::string>{};

  if (head.empty()) return {kOk, lat};
  if (head == "I" || head == "I0") {
    return {"\r\nQuectel\r\nEG21\r\nRevision: " + cfg_.revision + "\r\n" + kOk, lat};
  }
  if (head == "E0" || head == "E1") {
    echo_ = head == "E1";
    return {kOk, lat};
  }
  if (head == "+CGSN" || head == "+GSN") return {info(cfg_.imei) + kOk, lat};
  if (head == "+CSQ") return {info("+CSQ: " + std::to_string(cfg_.rssi) + "," + std::to_string(cfg_.ber)) + kOk, lat};
  if (head == "+CMEE" || head == "+CPIN" || head == "+QURCCFG") {
    if (head == "+CPIN" && tail == "?") return {info("+CPIN: READY") + kOk, lat};
    return {kOk, lat};
  }
  if (head == "+CTZU") {
    if (tail == "?") return {info("+CTZU: " + std::to_string(ctzu_)) + kOk, lat};
    auto v = args.size() == 1 ? to_int(args[0]) : std::nullopt;
    if (!v || *v < 0 || *v > 3) return {kError, lat};
    ctzu_ = *v;
    return {kOk, lat};
  }
  if (head == "+CCLK") {
    if (tail != "?") return {kError, lat};
    return {info("+CCLK: \"" + clock_text() + "\"") + kOk, lat};
  }
  if (head == "+QGPS") {
    if (tail == "?") return {info(std::string("+QGPS: ") + (gnss_on_ ? "1" : "0")) + kOk, lat};
    auto v = !args.empty() ? to_int(args[0]) : std::nullopt;
    if (!v || *v < 1 || *v > 4) return {cme(501), lat};  // GNSS modes are 1-4; off is AT+QGPSEND
    if (gnss_on_) return {cme(504), lat};
    gnss_on_ = true;
    gnss_on_at_ = now();
    emit("GNSS on");
    return {kOk, lat};
  }
  if (head == "+QGPSEND") {
    if (!gnss_on_) return {cme(505), lat};
    gnss_on_ = false;
    emit("GNSS off");
    return {kOk, lat};
  }
  if (head == "+QGPSLOC") {
    int mode = 0;
    if (!args.empty()) {
      auto v = to_int(args[0]);
      if (!v || *v < 0 || *v > 2) return {cme(501), lat};
      mode = *v;
    } else if (tail == "?") {
      mode = 0;
    }
    return qgpsloc(mode);
  }
  if (head == "+QMTCFG") return qmtcfg(args);
  if (head == "+QSSLCFG") return qsslcfg(args);
  if (head == "+QMTOPEN") return qmtopen(args);
  if (head == "+QMTCONN") return qmtconn(args);
  if (head == "+QMTDISC") return qmtdisc(args, "+QMTDISC");
  if (head == "+QMTCLOSE") return qmtdisc(args, "+QMTCLOSE");
  if (head == "+QMTPUBEX") return qmtpubex(args);
  if (head == "+QPOWD") {
    uint64_t e = ++epoch_;
    sched_.after(kPowerDownTime, [this, e] {
      if (e == epoch_) switch_off("AT+QPOWD");
    });
    return {kOk + info("POWERED DOWN"), lat};
  }
  return {kError, lat};
}

std::string Eg21Modem::clock_text() const {
  int64_t secs = static_cast<int64_t>(now() / kSec);
  int zone = cfg_.zone_quarters;
  int64_t t;
  if (cfg_.network_time) {
    t = *cfg_.network_time + secs;
  } else {
    // Without network time the module counts from its own epoch since boot.
    t = parse_time("1980-01-06 00:00:00") + static_cast<int64_t>((now() - ready_at_) / kSec);
    zone = 0;
  }
  Civil c = civil(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d,%02d:%02d:%02d%c%02d", c.year % 100, c.month, c.day, c.hour,
                c.minute, c.second, zone < 0 ? '-' : '+', std::abs(zone));
  return buf;
}

Eg21Modem::Reply Eg21Modem::qgpsloc(int mode) {
  const Nanos lat = cfg_.latency;
  if (!gnss_on_) return {cme(505), lat};
  if (!cfg_.gnss.fix_after || now() < gnss_on_at_ + *cfg_.gnss.fix_after) return {cme(516), lat};
  int64_t base = cfg_.network_time ? *cfg_.network_time - cfg_.zone_quarters * 900LL : parse_time("2024-01-01 00:00:00");
  Civil u = civil(base + static_cast<int64_t>(now() / kSec));
  const auto& g = cfg_.gnss;
  char utc[16], date[8], la[24], lo[24];
  std::snprintf(utc, sizeof utc, "%02d%02d%02d.0", u.hour, u.minute, u.second);
  std::snprintf(date, sizeof date, "%02d%02d%02d", u.day, u.month, u.year % 100);
  if (mode == 2) {
    std::snprintf(la, sizeof la, "%.5f", g.latitude);
    std::snprintf(lo, sizeof lo, "%.5f", g.longitude);
  } else {
    auto dm = [](double v, int deg_digits, int decimals, char pos, char neg, bool comma, char* out, size_t n) {
      double a = std::fabs(v);
      int d = static_cast<int>(a);
      double m = (a - d) * 60.0;
      std::snprintf(out, n, comma ? "%0*d%0*.*f,%c" : "%0*d%0*.*f%c", deg_digits, d, decimals + 3, decimals, m,
                    v < 0 ? neg : pos);
    };
    dm(g.latitude, 2, mode == 0 ? 4 : 6, 'N', 'S', mode == 1, la, sizeof la);
    dm(g.longitude, 3, mode == 0 ? 4 : 6, 'E', 'W', mode == 1, lo, sizeof lo);
  }
  char line[160];
  std::snprintf(line, sizeof line, "+QGPSLOC: %s,%s,%s,1.2,%.1f,3,0.00,0.0,0.0,%s,%02d", utc, la, lo, g.altitude, date,
                g.satellites);
  return {info(line) + kOk, lat};
}

Eg21Modem::Client* Eg21Modem::client_arg(const std::vector<std::string>& args, size_t i) {
  if (args.size() <= i) return nullptr;
  auto v = to_int(args[i]);
  if (!v || *v < 0 || *v > 5) return nullptr;
  return &clients_[*v];
}

Eg21Modem::Reply Eg21Modem::qmtcfg(const std::vector<std::string>& a) {
  const Nanos lat = cfg_.latency;
  if (a.size() < 2) return {kError, lat};
  Client* c = client_arg(a, 1);
  if (!c) return {kError, lat};
  // Settings are taken only while the client has no connection.
  if (c->state != Session::Closed) return {kError, lat};
  const std::string& what = a[0];
  if (what == "keepalive") {
    auto t = a.size() == 3 ? to_int(a[2]) : std::nullopt;
    if (!t || *t < 0 || *t > 3600) return {kError, lat};
    c->keepalive = *t;
    return {kOk, lat};
  }
  if (what == "recv/mode") {
    if (a.size() < 3 || a.size() > 4) return {kError, lat};
    for (size_t i = 2; i < a.size(); ++i) {
      auto v = to_int(a[i]);
      if (!v || *v < 0 || *v > 1) return {kError, lat};
    }
    return {kOk, lat};
  }
  if (what == "ssl") {
    auto en = a.size() >= 3 ? to_int(a[2]) : std::nullopt;
    auto ctx = a.size() >= 4 ? to_int(a[3]) : std::optional<int>(0);
    if (!en || *en < 0 || *en > 1 || !ctx || *ctx < 0 || *ctx > 5) return {kError, lat};
    c->ssl = *en == 1;
    c->ssl_ctx = *ctx;
    return {kOk, lat};
  }
  if (what == "version" || what == "pdpcid" || what == "session" || what == "timeout" || what == "will" ||
      what == "qmtping")
    return {kOk, lat};
  return {kError, lat};
}

Eg21Modem::Reply Eg21Modem::qsslcfg(const std::vector<std::string>& a) {
  const Nanos lat = cfg_.latency;
  if (a.size() < 3) return {kError, lat};
  auto ctx = to_int(a[1]);
  if (!ctx || *ctx < 0 || *ctx > 5) return {kError, lat};
  TlsContext& t = tls_[*ctx];
  const std::string& what = a[0];
  if (what == "cacert" || what == "clientcert" || what == "clientkey") {
    const std::string& path = a[2];
    // The file must already be in the user file system.
    if (!starts_with(path, "UFS:") || !cfg_.ufs.count(path.substr(4))) return {kError, lat};
    (what == "cacert" ? t.cacert : what == "clientcert" ? t.clientcert : t.clientkey) = path;
    return {kOk, lat};
  }
  if (what == "ciphersuite") return {upper(a[2]).rfind("0X", 0) == 0 ? kOk : kError, lat};
  if (what == "seclevel") {
    auto v = to_int(a[2]);
    if (!v || *v < 0 || *v > 2) return {kError, lat};
    t.seclevel = *v;
    return {kOk, lat};
  }
  if (what == "sslversion" || what == "ignorelocaltime" || what == "negotiatetime" || what == "sni")
    return {kOk, lat};
  return {kError, lat};
}

bool Eg21Modem::tls_ready(const Client& c) const {
  const TlsContext& t = tls_[c.ssl_ctx];
  if (t.seclevel >= 1 && t.cacert.empty()) return false;
  if (t.seclevel == 2 && (t.clientcert.empty() || t.clientkey.empty())) return false;
  return true;
}

TlsCredentials Eg21Modem::credentials(const Client& c) const {
  TlsCredentials t;
  t.tls = c.ssl;
  if (!c.ssl) return t;
  const TlsContext& ctx = tls_[c.ssl_ctx];
  auto file = [this](const std::string& path) {
    auto it = path.size() > 4 ? cfg_.ufs.find(path.substr(4)) : cfg_.ufs.end();
    return it == cfg_.ufs.end() ? std::string() : it->second;
  };
  t.verify_server = ctx.seclevel >= 1;
  t.client_certificate = ctx.seclevel == 2;
  t.ca = file(ctx.cacert);
  t.cert = file(ctx.clientcert);
  t.key = file(ctx.clientkey);
  return t;
}

Eg21Modem::Reply Eg21Modem::qmtopen(const std::vector<std::string>& a) {
  const Nanos lat = cfg_.latency;
  Client* c = client_arg(a, 0);
  auto port = a.size() == 3 ? to_int(a[2]) : std::nullopt;
  if (!c || !port || *port < 0 || *port > 65535 || a[1].empty()) return {kError, lat};
  int idx = static_cast<int>(c - clients_.data());
  std::string label = "+QMTOPEN: " + std::to_string(idx) + ",";
  if (c->state != Session::Closed) {
    send_after(info(label + "2"), lat + 20 * kMs);  // identifier occupied
    return {kOk, lat};
  }
  c->state = Session::Opening;
  std::string host = a[1];
  bool ssl = c->ssl;
  int result = ssl && !tls_ready(*c) ? 5 : now() < broker_back_at_ ? -1 : broker_->open(host, *port, credentials(*c));
  Nanos when = result == 0 ? cfg_.broker_timing.open : cfg_.broker_timing.open_failure;
  uint64_t e = epoch_;
  sched_.after(when, [this, e, idx, result, host, port = *port, label] {
    if (e != epoch_) return;
    Client& cl = clients_[idx];
    if (cl.state != Session::Opening) return;
    cl.state = result == 0 ? Session::Open : Session::Closed;
    std::string why = result == 0 ? "" : broker_->why();
    emit(result == 0 ? "network open to " + host + ":" + std::to_string(port)
                     : "network open to " + host + " failed (" + std::to_string(result) + ")" +
                           (why.empty() ? "" : ": " + why));
    send(info(label + std::to_string(result)), now());
  });
  return {kOk, lat};
}

Eg21Modem::Reply Eg21Modem::qmtconn(const std::vector<std::string>& a) {
  const Nanos lat = cfg_.latency;
  Client* c = client_arg(a, 0);
  if (!c || a.size() < 2 || a[1].empty()) return {kError, lat};
  if (c->state != Session::Open) return {kError, lat};
  int idx = static_cast<int>(c - clients_.data());
  c->state = Session::Connecting;
  c->client_id = a[1];
  // Each retransmission of CONNECT is reported; the result comes after them.
  for (int k = 1; k <= cfg_.connect_retransmissions; ++k)
    send_after(info("+QMTCONN: " + std::to_string(idx) + ",1"), lat + k * 20 * kMs);
  uint64_t e = epoch_;
  sched_.after(cfg_.broker_timing.connack, [this, e, idx] {
    if (e != epoch_) return;
    Client& cl = clients_[idx];
    if (cl.state != Session::Connecting) return;
    int code = broker_->connect(cl.client_id);
    std::string label = "+QMTCONN: " + std::to_string(idx) + ",";
    if (code == 0) {
      cl.state = Session::Connected;
      emit("session open, client " + cl.client_id);
      send(info(label + "0,0"), now());
      watch_session();
    } else if (code < 0) {
      // The connection went before a CONNACK: CONNECT failed, the link is gone.
      cl.state = Session::Closed;
      emit("session failed, client " + cl.client_id + ": no CONNACK (" + broker_->why() + ")");
      send(info(label + "2"), now());
      send(info("+QMTSTAT: " + std::to_string(idx) + ",4"), now());
    } else {
      cl.state = Session::Open;
      emit("session refused (" + std::to_string(code) + "), client " + cl.client_id);
      send(info(label + "2," + std::to_string(code)), now());
    }
  });
  return {kOk, lat};
}

Eg21Modem::Reply Eg21Modem::qmtdisc(const std::vector<std::string>& a, const char* label) {
  const Nanos lat = cfg_.latency;
  Client* c = client_arg(a, 0);
  if (!c || a.size() != 1) return {kError, lat};
  if (c->state != Session::Open && c->state != Session::Connected) return {kError, lat};
  int idx = static_cast<int>(c - clients_.data());
  if (c->state == Session::Connected) broker_->disconnect();
  c->state = Session::Closed;
  emit("session closed");
  send_after(info(std::string(label) + ": " + std::to_string(idx) + ",0"), lat + 50 * kMs);
  return {kOk, lat};
}

Eg21Modem::Reply Eg21Modem::qmtpubex(const std::vector<std::string>& a) {
  const Nanos lat = cfg_.latency;
  Client* c = client_arg(a, 0);
  if (!c || a.size() != 6) return {kError, lat};
  auto msgid = to_int(a[1]), qos = to_int(a[2]), retain = to_int(a[3]), len = to_int(a[5]);
  if (!msgid || !qos || !retain || !len || *qos < 0 || *qos > 2 || *retain < 0 || *retain > 1 || a[4].empty() ||
      *msgid < 0 || *msgid > 65535 || (*qos > 0 && *msgid == 0) || *len < 1 || *len > static_cast<int>(kMaxPayload))
    return {kError, lat};
  // No session: refused at once, no prompt.
  if (c->state != Session::Connected) return {kError, lat};
  pending_client_ = static_cast<int>(c - clients_.data());
  pending_ = PublishRecord{0, c->client_id, a[4], *qos, *retain == 1, static_cast<uint16_t>(*msgid), ""};
  data_mode_ = true;
  data_expected_ = static_cast<size_t>(*len);
  data_.clear();
  early_payload_ = false;
  data_from_ = std::max(now(), line_free_at_) + lat;
  return {"\r\n> ", lat};
}

void Eg21Modem::finish_publish() {
  data_mode_ = false;
  pending_.payload = data_;
  pending_.time = now();
  data_.clear();
  send_after(kOk, cfg_.latency);
  Client& c = clients_[pending_client_];
  bool accepted = c.state == Session::Connected && broker_->publish(pending_);
  emit("publish " + pending_.topic + " (" + std::to_string(pending_.payload.size()) + " bytes, qos " +
       std::to_string(pending_.qos) + ", id " + std::to_string(pending_.msgid) + ")" + (accepted ? "" : " not delivered"));
  std::string report = "+QMTPUBEX: " + std::to_string(pending_client_) + "," + std::to_string(pending_.msgid) + "," +
                       (accepted ? "0" : "2");
  send_after(info(report), pending_.qos > 0 ? cfg_.broker_timing.puback : cfg_.latency + kMs);
  // A message the broker hung up on (or that found the link dead) ends the session.
  if (!accepted && c.state == Session::Connected && !broker_->alive()) {
    uint64_t e = epoch_;
    int idx = pending_client_;
    sched_.at(line_free_at_, [this, e, idx] {
      if (e == epoch_) session_lost(idx, 1, "connection closed by the broker");
    });
  }
}

}  // namespace sim
