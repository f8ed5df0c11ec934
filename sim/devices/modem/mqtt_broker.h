// The broker behind the modem's MQTT client. The modem model talks to it
// through BrokerLink only, so a bridge to a real broker (sim/net) can take the
// place of the in-process one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

struct PublishRecord {
  Nanos time;  // virtual time the modem handed the message to the broker
  std::string client_id;
  std::string topic;
  int qos;
  bool retain;
  uint16_t msgid;
  std::string payload;
  // Unix time in seconds at which a real broker was sent the message (0: the
  // in-process broker, which has no wall clock to speak of).
  double wall_sent = 0;
};

// What a client presents for TLS: the PEM texts of its stored files. An
// empty text is a file that holds no certificate (or key).
struct TlsCredentials {
  bool tls = false;
  bool verify_server = false;  // check the broker's certificate against `ca`
  bool client_certificate = false;  // present `cert` with `key`
  std::string ca, cert, key;
};

// A topic a broker accepts in PUBLISH: not empty, UTF-8 without U+0000 and
// without wildcards. A broker closes the connection of a client that sends
// another.
bool valid_publish_topic(const std::string& topic);

// Every message a broker accepted, in order, and the link it came by: each
// goes to the listeners as it comes. The messages themselves are kept for
// published() only once a test asks (keep_messages), so a long run holds
// none; reading them unasked throws rather than showing an empty record.
class MessageLog {
 public:
  using Listener = std::function<void(const PublishRecord& message, const std::string& by_link)>;

  void record(const PublishRecord& message, const std::string& by_link);
  void on_record(Listener fn) { listeners_.push_back(std::move(fn)); }
  // From now on; off again drops nothing already kept.
  void keep_messages(bool keep = true) { keep_ = keep; }
  const std::vector<PublishRecord>& published() const;
  // The link the kept message `i` came by.
  const std::string& link_of(std::size_t i) const { return links_.at(i); }
  // Messages recorded so far, kept or not.
  std::size_t count() const { return count_; }

 private:
  bool keep_ = false;
  std::size_t count_ = 0;
  std::vector<PublishRecord> published_;
  std::vector<std::string> links_;
  std::vector<Listener> listeners_;
};

class BrokerLink {
 public:
  virtual ~BrokerLink() = default;
  // Network (and TLS) connection to host:port. 0 on success, otherwise the
  // modem's open result code (-1 network open failed, 3 PDP activation
  // failed, 4 name not resolved, 5 connection error).
  virtual int open(const std::string& host, int port, const TlsCredentials& tls) = 0;
  // CONNECT with the client identifier: the CONNACK return code (0 accepted,
  // 1-5 refused); -1 when the connection failed before a CONNACK came.
  virtual int connect(const std::string& client_id) = 0;
  // Hands one message over; true when the broker accepted (acknowledged) it.
  virtual bool publish(const PublishRecord& message) = 0;
  virtual void disconnect() = 0;
  // False once the broker has closed a session it had accepted; a client
  // learns it when it looks. A bridge serves its network connection here.
  virtual bool alive() = 0;
  // Where the messages this link delivered are recorded.
  virtual MessageLog* messages() = 0;
  // Why the last operation failed, in a few words, where the link knows more
  // than its result code says; "" otherwise.
  virtual std::string why() const { return {}; }
};

// Accepts sessions (or refuses them as configured) and records every message.
// It is the session of the client that owns it; further clients reach the
// same broker through a BrokerSession of their own. Certificates are not
// checked.
class InProcessBroker : public BrokerLink, public MessageLog {
 public:
  bool reachable = true;
  int open_failure = -1;    // open result when unreachable
  int connack_code = 0;     // 0 accepts, 1-5 refuse
  std::string link = "lte";  // the owner's link, recorded with its messages

  int open(const std::string& host, int port, const TlsCredentials& tls) override;
  int connect(const std::string& client_id) override;
  bool publish(const PublishRecord& message) override;
  void disconnect() override { connected_ = false; }
  bool alive() override { return connected_; }
  MessageLog* messages() override { return this; }

  bool connected() const { return connected_; }
  const std::string& host() const { return host_; }

 private:
  std::string host_;
  bool connected_ = false;
};

// A further client of an in-process broker, with a connection (and refusals)
// of its own; its messages go into the broker's record under `link`. The
// broker must outlive the session.
class BrokerSession : public BrokerLink {
 public:
  BrokerSession(InProcessBroker& broker, std::string link) : broker_(broker), link_(std::move(link)) {}
  bool reachable = true;
  int open_failure = -1;
  int connack_code = 0;

  int open(const std::string& host, int port, const TlsCredentials& tls) override;
  int connect(const std::string& client_id) override;
  bool publish(const PublishRecord& message) override;
  void disconnect() override { connected_ = false; }
  bool alive() override { return connected_; }
  MessageLog* messages() override { return &broker_; }
  bool connected() const { return connected_; }

 private:
  InProcessBroker& broker_;
  std::string link_;
  bool connected_ = false;
};

}  // namespace sim
