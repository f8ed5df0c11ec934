// A broker link to a real MQTT broker through libmosquitto, for the modem's
// and the Wi-Fi module's MQTT clients.
//
// Each operation is done for real and at once, with a bounded wall-clock wait,
// while virtual time stands; the model answers after its own modelled
// latency, so a run stays ordered by virtual time and a broker that never
// answers gives the module's failure reply, never a hang.
//
// TLS is what the module does: at most TLS 1.2, the broker's certificate
// checked against the client's CA text (and the address it was reached at),
// the client certificate and key presented when the client has them. The
// PEM texts are loaded into an OpenSSL context in memory; no key is written
// to disk. The open makes the TCP connection and the TLS handshake (a refusal
// there is the module's open failure); the connect then opens the MQTT
// session, CONNECT and CONNACK, over a connection of its own.
//
// Not done: MQTT 5, QoS 2 retries across sessions, the broker's host name as
// the firmware gave it (the bridge always goes to its own address).
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "devices/modem/mqtt_broker.h"

struct mosquitto;
struct ssl_ctx_st;

namespace sim {

class MosquittoBridge : public BrokerLink {
 public:
  struct Options {
    std::string host;  // where the broker listens
    int port = 8883;
    std::string link = "lte";  // recorded with each delivered message
    std::chrono::milliseconds wait{5000};  // longest wall-clock wait of one operation
  };
  // Delivered messages go into `log`, which may be shared with another bridge.
  MosquittoBridge(Options options, std::shared_ptr<MessageLog> log);
  ~MosquittoBridge() override;
  MosquittoBridge(const MosquittoBridge&) = delete;
  MosquittoBridge& operator=(const MosquittoBridge&) = delete;

  int open(const std::string& host, int port, const TlsCredentials& tls) override;
  int connect(const std::string& client_id) override;
  bool publish(const PublishRecord& message) override;
  void disconnect() override;
  bool alive() override;
  MessageLog* messages() override { return log_.get(); }
  std::string why() const override { return why_; }

  // "HOST:PORT" into its parts; false when it is not that.
  static bool parse_address(const std::string& text, std::string& host, int& port);

 private:
  static void on_connect(struct mosquitto*, void* self, int rc);
  static void on_disconnect(struct mosquitto*, void* self, int rc);
  static void on_publish(struct mosquitto*, void* self, int mid);
  template <class Done>
  bool serve_until(Done done);
  void drop_client();

  Options opt_;
  std::shared_ptr<MessageLog> log_;
  ssl_ctx_st* ctx_ = nullptr;  // the client's TLS context; none without TLS
  struct mosquitto* mosq_ = nullptr;
  int connack_ = -1;  // -1: no CONNACK yet
  bool lost_ = false;
  std::set<int> acked_;
  std::string why_;
};

}  // namespace sim
