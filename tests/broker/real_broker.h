// A real mosquitto on loopback for the board's MQTT clients: test
// certificates made with openssl (a CA, a server certificate for 127.0.0.1,
// client certificates; a second CA that signed nothing the broker trusts), a
// mutual-TLS listener that requires a client certificate, a plain listener
// for the subscriber, and a mosquitto_sub that records every message as JSON
// lines. Everything is stopped and removed when the object goes.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sys/types.h>

namespace broker_test {

// True when mosquitto, mosquitto_sub and openssl can be run.
bool tools_present();

class RealBroker {
 public:
  RealBroker();
  ~RealBroker();
  RealBroker(const RealBroker&) = delete;
  RealBroker& operator=(const RealBroker&) = delete;

  void start();  // the broker (again, on the same ports)
  void stop();
  // The subscriber on "veltor/#" at QoS 1; it reconnects by itself.
  void subscribe();
  // Waits (wall clock, at most `seconds`) until the subscriber has `count`
  // messages; returns them.
  std::vector<nlohmann::json> received(size_t count, double seconds = 10);
  // Waits until the broker's log (over all its starts) holds `text` at
  // least `times` times (at most `seconds`).
  bool log_shows(const std::string& text, size_t times = 1, double seconds = 10);

  int tls_port() const { return tls_port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(tls_port_); }
  // A file of the test's certificates: "good-ca.pem", "good-client.pem",
  // "good-client.key", "other-ca.pem", "other-client.pem", "other-client.key",
  // "empty.pem".
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  int tls_port_ = 0, plain_port_ = 0;
  pid_t broker_ = -1, sub_ = -1;
};

}  // namespace broker_test
