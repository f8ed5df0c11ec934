// The Wi-Fi module model's MQTT client: user settings, connect and
// reconnect, publish and the session's end, through its BrokerLink.
#include "devices/wifi/esp_at_module.h"
#include "devices/wifi/esp_at_text.h"

namespace sim {

using namespace esp_at;

namespace {

constexpr size_t kMaxPayload = 8192;

}  // namespace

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

void EspAtModule::broker_lost(Nanos away_for) {
  broker_back_at_ = std::max(broker_back_at_, away_for >= kNever - now() ? kNever : now() + away_for);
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
  Nanos report = pending_.qos > 0 && accepted ? cfg_.puback_time : cfg_.latency;
  if (accepted) {
    // On the air from the message until its acknowledgement.
    transfer_until_ = now() + report;
    uint64_t e = epoch_;
    sched_.at(transfer_until_, [this, e] {
      if (e == epoch_) report_supply(now());
    });
  }
  emit("publish " + pending_.topic + " (" + std::to_string(pending_.payload.size()) + " bytes, qos " +
       std::to_string(pending_.qos) + ")" + (accepted ? "" : " not delivered"));
  finish(accepted ? "+MQTTPUB:OK\r\n" : "+MQTTPUB:FAIL\r\n", report);
  // A message the broker hung up on ends the session.
  if (!accepted && mqtt_ == Mqtt::Connected && !broker_->alive()) session_lost("MQTT disconnected: closed by the broker");
}

}  // namespace sim
