// The Wi-Fi module model's power and its AT line: bytes in, command lines
// with their echo, the data input after a prompt, and replies out.
#include "devices/wifi/esp_at_module.h"

#include <cmath>

#include "devices/wifi/esp_at_text.h"

namespace sim {

using namespace esp_at;

namespace {

constexpr Nanos kRestartDelay = 20 * kMs;
const Nanos kByteTime = static_cast<Nanos>(std::llround(10.0 * 1e9 / EspAtModule::kBaud));

}  // namespace

EspAtModule::EspAtModule(Scheduler& sched, Usart& usart, Pin enable, Config config, std::unique_ptr<BrokerLink> broker)
    : sched_(sched), usart_(usart), enable_(enable), cfg_(std::move(config)), broker_(std::move(broker)) {
  if (!broker_) {
    auto b = std::make_unique<InProcessBroker>();
    b->reachable = cfg_.broker_reachable;
    b->connack_code = cfg_.broker_connack;
    b->link = "wifi";
    in_process_ = b.get();
    broker_ = std::move(b);
  }
  enable_.port->watch(enable_.mask(), [this](int, bool level) { enable_changed(level); });
  // The scenario's timed faults: a span that begins at `at` and lasts `length`
  // (0: for good), reported when it takes effect.
  auto timed = [this](std::optional<Nanos> at, Nanos length, std::string what, void (EspAtModule::*act)(Nanos)) {
    if (!at) return;
    sched_.at(*at, [this, length, what = std::move(what), act] {
      fault(now(), what + (length == 0 ? std::string(" for good") : " for " + std::to_string(length / kSec) + " s"));
      (this->*act)(length == 0 ? kNever : length);
    });
  };
  timed(cfg_.disconnect_at, cfg_.disconnect_for, "disconnect_at: broker gone", &EspAtModule::broker_lost);
  timed(cfg_.network_lost_at, cfg_.network_lost_for, "network_lost_at: every network gone", &EspAtModule::networks_lost);
  for (auto [at, away] : cfg_.broker_outages) timed(at, away, "broker_outages: broker away", &EspAtModule::broker_lost);
}

// Every change of power, link or access point is emitted: the supply
// follows it there.
void EspAtModule::emit(const std::string& what) {
  report_supply(now());
  for (auto& fn : events_) fn(now(), what);
}

std::vector<SupplyState> EspAtModule::supply_states() const {
  // ESP32 Series Datasheet, "RF Power-Consumption Specifications" and
  // "Power Consumption by Power Modes" (typical, 3.3 V): power off (enable
  // low) 1 µA; receiving 802.11b/g/n 95-100 mA (the AT firmware keeps the
  // receiver on while idle, joined or not, and as an access point: the
  // table gives no other figure for either); sending 802.11b at 19.5 dBm
  // 240 mA. Start-up is assumed at the receive figure (no table gives it).
  return {{"", "off", 0.001e-3}, {"", "booting", 95e-3},        {"", "idle", 95e-3},
          {"", "access_point", 100e-3}, {"", "transmit", 240e-3}};
}

void EspAtModule::report_supply(Nanos t) const {
  int s = power_ == Power::Off ? 0 : power_ == Power::Booting ? 1 : t < transfer_until_ ? 4 : !ap_ssid_.empty() ? 3 : 2;
  draw(t, s);
}

void EspAtModule::enable_changed(bool high) {
  if (high && power_ == Power::Off) boot(0);
  else if (!high && power_ != Power::Off) switch_off();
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
    if (!cfg_.remembered.empty() && (mode_ == 1 || mode_ == 3))
      start_join(network_named(cfg_.remembered), cfg_.remembered, false);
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
  history_.add_byte(byte);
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
  history_.add_line(line);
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

}  // namespace sim
