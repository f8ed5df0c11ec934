#include "net/mosquitto_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

void library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // A write into a connection the broker closed must fail, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The TLS context the module would use with these files.
SSL_CTX* make_context(const TlsCredentials& t, const std::string& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (t.verify_server) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(t.ca.data(), static_cast<int>(t.ca.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    BIO_free(bio);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (is_ip_address(host)) X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (t.client_certificate) {
    // A file without a certificate (or key) means none is presented.
    BIO* cb = BIO_new_mem_buf(t.cert.data(), static_cast<int>(t.cert.size()));
    BIO* kb = BIO_new_mem_buf(t.key.data(), static_cast<int>(t.key.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (cert && key) {
      SSL_CTX_use_certificate(ctx, cert);
      SSL_CTX_use_PrivateKey(ctx, key);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  ERR_clear_error();
  return ctx;
}

// A TCP connection made within `wait`, as a blocking socket whose reads and
// writes time out after `wait`; -1 on failure.
int tcp_connect(const std::string& host, int port, std::chrono::milliseconds wait, std::string& why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    why = "cannot resolve " + host;
    return -1;
  }
  int fd = -1;
  why = "connection refused";
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&p, 1, static_cast<int>(wait.count())) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
          err == 0)
        rc = 0;
      else if (err == 0)
        why = "no answer";
    }
    if (rc != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

bool MosquittoBridge::parse_address(const std::string& text, std::string& host, int& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon > 6) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int p = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    p = p * 10 + (text[i] - '0');
  }
  if (h.empty() || p < 1 || p > 65535 || h.find_first_of(" \t/") != std::string::npos) return false;
  host = h;
  port = p;
  return true;
}

MosquittoBridge::MosquittoBridge(Options options, std::shared_ptr<MessageLog> log)
    : opt_(std::move(options)), log_(log ? std::move(log) : std::make_shared<MessageLog>()) {
  library_once();
}

MosquittoBridge::~MosquittoBridge() {
  drop_client();
  if (ctx_) SSL_CTX_free(ctx_);
}

void MosquittoBridge::drop_client() {
  if (!mosq_) return;
  mosquitto_disconnect(mosq_);
  mosquitto_loop(mosq_, 0, 1);  // sends the DISCONNECT if the link still stands
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

int MosquittoBridge::open(const std::string&, int, const TlsCredentials& tls) {
  drop_client();
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  int fd = tcp_connect(opt_.host, opt_.port, opt_.wait, why_);
  if (fd < 0) return -1;
  int result = 0;
  why_.clear();
  if (tls.tls) {
    ctx_ = make_context(tls, opt_.host);
    SSL* ssl = ctx_ ? SSL_new(ctx_) : nullptr;
    if (!ssl) {
      why_ = "no TLS context";
      result = -1;
    } else {
      SSL_set_fd(ssl, fd);
      if (!is_ip_address(opt_.host)) SSL_set_tlsext_host_name(ssl, opt_.host.c_str());
      if (SSL_connect(ssl) != 1) {
        long verify = SSL_get_verify_result(ssl);
        why_ = verify != X509_V_OK ? std::string("server certificate: ") + X509_verify_cert_error_string(verify)
                                   : "TLS: " + ssl_error_text();
        result = -1;
      } else {
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
  }
  close(fd);
  return result;
}

template <class Done>
bool MosquittoBridge::serve_until(Done done) {
  auto deadline = Clock::now() + opt_.wait;
  while (!done()) {
    if (lost_ || Clock::now() >= deadline) return false;
    int rc = mosquitto_loop(mosq_, 20, 1);
    if (rc != MOSQ_ERR_SUCCESS && !done()) {
      lost_ = true;
      if (why_.empty()) why_ = mosquitto_strerror(rc);
      return false;
    }
  }
  return true;
}

int MosquittoBridge::connect(const std::string& client_id) {
  drop_client();
  lost_ = false;
  connack_ = -1;
  acked_.clear();
  why_.clear();
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  if (!mosq_) {
    why_ = "cannot make a client";
    return -1;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (ctx_) {
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, ctx_);
  }
  mosquitto_connect_callback_set(mosq_, &MosquittoBridge::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MosquittoBridge::on_disconnect);
  mosquitto_publish_callback_set(mosq_, &MosquittoBridge::on_publish);
  if (int rc = mosquitto_connect(mosq_, opt_.host.c_str(), opt_.port, 120); rc != MOSQ_ERR_SUCCESS) {
    why_ = mosquitto_strerror(rc);
    drop_client();
    return -1;
  }
  serve_until([this] { return connack_ >= 0; });
  int code = connack_;
  if (code != 0) {
    if (why_.empty()) why_ = code < 0 ? "no CONNACK" : mosquitto_connack_string(code);
    drop_client();
  }
  return code;
}

bool MosquittoBridge::publish(const PublishRecord& message) {
  if (!mosq_ || lost_ || connack_ != 0) return false;
  if (!valid_publish_topic(message.topic)) {
    // The broker closes the connection of a client that sends such a topic
    // (it cannot go through this library's C strings as it is).
    why_ = "topic refused by the broker";
    lost_ = true;
    drop_client();
    return false;
  }
  PublishRecord sent = message;
  sent.wall_sent = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  int mid = 0;
  int rc = mosquitto_publish(mosq_, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                             message.payload.data(), message.qos, message.retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    why_ = mosquitto_strerror(rc);
    lost_ = lost_ || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST;
    return false;
  }
  // QoS 0 is done once written; QoS 1 and 2 once the broker acknowledged.
  bool done = message.qos == 0 ? serve_until([this] { return !mosquitto_want_write(mosq_); })
                               : serve_until([this, mid] { return acked_.count(mid) > 0; });
  if (!done) {
    if (why_.empty()) why_ = "no acknowledgement";
    return false;
  }
  log_->record(sent, opt_.link);
  return true;
}

void MosquittoBridge::disconnect() { drop_client(); }

bool MosquittoBridge::alive() {
  if (!mosq_ || lost_) return false;
  if (int rc = mosquitto_loop(mosq_, 0, 1); rc != MOSQ_ERR_SUCCESS) {
    lost_ = true;
    why_ = mosquitto_strerror(rc);
  }
  return !lost_;
}

void MosquittoBridge::on_connect(struct mosquitto*, void* self, int rc) { static_cast<MosquittoBridge*>(self)->connack_ = rc; }

void MosquittoBridge::on_disconnect(struct mosquitto*, void* self, int rc) {
  auto* b = static_cast<MosquittoBridge*>(self);
  if (rc != 0) {
    b->lost_ = true;
    if (b->why_.empty()) b->why_ = "connection closed by the broker";
  }
}

void MosquittoBridge::on_publish(struct mosquitto*, void* self, int mid) {
  static_cast<MosquittoBridge*>(self)->acked_.insert(mid);
}

}  // namespace sim
