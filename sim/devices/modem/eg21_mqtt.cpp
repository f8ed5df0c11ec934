// The EG21 model's MQTT client: configuration, TLS contexts, open, connect,
// publish and the session's end, through its BrokerLink.
#include "devices/modem/eg21_modem.h"
#include "devices/modem/eg21_text.h"

namespace sim {

using namespace eg21;

namespace {

constexpr size_t kMaxPayload = 1500;

}  // namespace

void Eg21Modem::broker_drops(Nanos away_for) {
  broker_back_at_ = std::max(broker_back_at_, away_for >= kNever - now() ? kNever : now() + away_for);
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].state == Session::Connected) session_lost(static_cast<int>(i), 1, "closed by the broker");
  }
}

// Without registration the data link is gone: every session ends as a dead
// link and opens fail at PDP activation until the network is back.
void Eg21Modem::network_lost(Nanos away_for) {
  network_back_at_ = std::max(network_back_at_, now() + away_for);
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].state == Session::Connected) session_lost(static_cast<int>(i), 7, "network registration lost");
    else if (clients_[i].state == Session::Open) clients_[i].state = Session::Closed;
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
  int result = ssl && !tls_ready(*c)         ? 5
               : now() < network_back_at_   ? 3
               : now() < broker_back_at_    ? -1
                                            : broker_->open(host, *port, credentials(*c));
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
  Nanos until_report = pending_.qos > 0 ? cfg_.broker_timing.puback : cfg_.latency + kMs;
  send_after(info(report), until_report);
  // The radio is on the air from the message until its acknowledgement.
  if (accepted) {
    transfer_until_ = now() + until_report;
    report_supply(now());
    uint64_t e = epoch_;
    sched_.at(transfer_until_, [this, e] {
      if (e == epoch_) report_supply(now());
    });
  }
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
