// EG21 LTE modem (EG2x family) on a serial line, as the maker's AT command
// manual and its MQTT and GNSS application notes describe it.
//
// Modelled: supply from the board's 4 V rail (or always on), whose loss for
// longer than its hold-up switches the module off at once, whatever it was
// doing; the PWRKEY pulse (the board's transistor inverts it: MCU high = key
// pressed) held at least 500 ms starts the module, which answers from its
// boot time on and sends "RDY"; a press of 650 ms or more while on powers it
// down; RESET_EG (MCU high = reset asserted) restarts it. Command echo until
// ATE0; ATI, AT+CGSN, AT+CSQ, AT+CTZU, AT+CCLK? with zone suffix, AT+QGPS /
// AT+QGPSEND / AT+QGPSLOC, AT+QMTCFG, AT+QSSLCFG with files in UFS,
// AT+QMTOPEN / CONN / DISC / CLOSE / PUBEX with their later result reports,
// through a BrokerLink; the TLS context's files from UFS are what the client
// presents. A session the broker closes (or a "+QMTSTAT" the scenario
// injects) is reported as "+QMTSTAT: <client>,<err>" and the client is
// closed: publishing then fails until a new open and connect.
// The fixed-length input that follows the '>' prompt of
// AT+QMTPUBEX ends only when the announced count of bytes has arrived: the
// manual gives that form no time-out and no cancel (Ctrl+Z and ESC end only
// the input without a length), so they are payload bytes here. Payload bytes
// that arrive before the prompt went out are a violation.
// Replies leave at 115200 baud byte times; bytes sent at another rate are
// garbage to the modem and recorded as a violation. A reply jitter adds a
// random 0..jitter to every reply's latency (never reordering the line).
//
// Left out: network registration, PDP contexts, SMS, voice, the STATUS and
// RI pins, flow control, autobauding, sleep, file upload to UFS, PINGREQ
// and its failure (err 2), TLS itself (a bridge to a real broker does it).
//
// The code by concern: eg21_config.cpp (scenario settings), eg21_modem.cpp
// (power), eg21_at_line.cpp (the serial line and command dispatch),
// eg21_queries.cpp (identity, clock, GNSS), eg21_mqtt.cpp (the MQTT client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/common/pin.h"
#include "devices/common/serial_history.h"
#include "devices/common/supply_rail.h"
#include "devices/device.h"
#include "devices/modem/mqtt_broker.h"
#include "gpio.h"
#include "random.h"
#include "usart.h"

namespace sim {

class Eg21Modem : public Device, public UartPeer {
 public:
  static constexpr double kBaud = 115200.0;

  struct Gnss {
    std::optional<Nanos> fix_after = 20 * kSec;  // from switch-on; none: never a fix
    double latitude = 52.12345, longitude = 13.54321, altitude = 201.4;
    int satellites = 7;
  };
  struct BrokerTiming {
    Nanos open = 1200 * kMs, open_failure = 3 * kSec, connack = 400 * kMs, puback = 300 * kMs;
  };
  // Fault injection: the reply to a command line that starts with `command`.
  struct ErrorRule {
    std::string command;
    int times = -1;  // -1: every time
    std::string reply = "ERROR";
  };
  struct SplitRule {
    std::string command;
    Nanos gap = 150 * kMs;  // silence inside the reply
  };
  // The reply (or prompt) to a command line comes only after `latency`.
  struct DelayRule {
    std::string command;
    int times = -1;  // -1: every time
    Nanos latency = kSec;
  };
  struct LongRule {
    std::string command;
    size_t bytes = 600;  // the reply grows to at least this length
  };
  struct Urc {
    Nanos at;
    std::string text;
  };
  struct Config {
    bool silent = false;
    enum class Supply { Rail, Always, None } supply = Supply::Rail;
    Nanos boot_time = 11500 * kMs;  // from the start of the key press to RDY
    Nanos latency = 8 * kMs;        // command received to reply
    bool boot_urcs = true;
    std::string imei = "866834041644845";
    std::string revision = "EG21GGBR07A08M2G";
    int rssi = 23, ber = 99;
    // Local network time at virtual time 0, seconds since 1970; none: the
    // network sends no time.
    std::optional<int64_t> network_time = 1730794530;  // 2024-11-05 08:15:30
    int zone_quarters = 4;
    Gnss gnss;
    // Files in the user file system: name -> contents (PEM text; empty for a
    // stand-in the in-process broker does not read).
    std::map<std::string, std::string> ufs{{"ca.pem", ""}, {"cc.pem", ""}, {"ck.pem", ""}};
    bool broker_reachable = true;
    int broker_connack = 0;
    // "+QMTCONN: idx,1" reports (CONNECT sent again) before the final one.
    int connect_retransmissions = 0;
    BrokerTiming broker_timing;
    // The broker closes the session at this time and stays away this long
    // (0: for good).
    std::optional<Nanos> disconnect_at;
    Nanos disconnect_for = 0;
    // Stretches {at, for} with the broker away, and with the network
    // registration lost.
    std::vector<std::pair<Nanos, Nanos>> broker_outages, network_losses;
    std::vector<ErrorRule> errors;
    std::vector<SplitRule> splits;
    std::vector<LongRule> long_replies;
    std::vector<DelayRule> delays;
    std::vector<Urc> urcs;
  };
  static Config config_from(const nlohmann::json& section);

  enum class Power { Off, Booting, Ready };
  enum class Session { Closed, Opening, Open, Connecting, Connected };
  using EventFn = std::function<void(Nanos, const std::string&)>;

  // Where the board connects the module's control lines: the PWRKEY and
  // RESET_EG drives (MCU high = asserted, through the board's transistors)
  // and the enable of the 4 V rail that supplies it.
  struct Wiring {
    Pin pwrkey, reset, rail;
  };
  Eg21Modem(Scheduler& sched, Usart& usart, Wiring wiring, Config config, std::unique_ptr<BrokerLink> broker = nullptr);

  std::string_view name() const override { return "eg21"; }
  std::vector<SupplyState> supply_states() const override;
  void report_supply(Nanos t) const override;
  void on_byte_from_mcu(uint8_t byte, double baud) override;

  // Link state changes for the board's event log.
  void on_event(EventFn fn) { events_.push_back(std::move(fn)); }

  Power power() const { return power_; }
  bool echo() const { return echo_; }
  Session session(int client = 1) const { return clients_.at(client).state; }
  bool gnss_on() const { return gnss_on_; }
  BrokerLink& broker() { return *broker_; }
  InProcessBroker* in_process_broker() { return in_process_; }
  // For tests, kept once asked (keep_history): every byte the modem took in
  // while it was listening, in order, and every command line, without its end.
  void keep_history(bool keep = true) { history_.keep(keep); }
  const std::string& received() const { return history_.bytes(); }
  void clear_received() { history_.clear_bytes(); }
  const std::vector<std::string>& command_lines() const { return history_.lines(); }
  // Every reply comes up to `jitter` later than its latency, drawn from `stream`.
  void set_reply_jitter(Nanos jitter, RandomStream stream) {
    jitter_ = jitter;
    jitter_stream_ = std::move(stream);
  }

 private:
  struct TlsContext {
    std::string cacert, clientcert, clientkey;
    int seclevel = 0;
  };
  struct Client {
    Session state = Session::Closed;
    bool ssl = false;
    int ssl_ctx = 0;
    int keepalive = 120;
    std::string client_id;
  };
  struct Reply {
    std::string text;
    Nanos latency;
  };

  Nanos now() const { return sched_.now(); }
  void emit(const std::string& what);
  void supply_changed(bool on);
  void key_changed(bool pressed);
  void reset_changed(bool asserted);
  void switch_off(const std::string& why);
  void start_boot(Nanos ready_at);
  void become_ready();
  bool supplied() const;

  // Queues `text` on the line no earlier than `at`, byte after byte.
  void send(const std::string& text, Nanos at);
  void send_after(const std::string& text, Nanos delay) {
    send(text, now() + delay + (jitter_ ? jitter_stream_.uniform(0, jitter_) : 0));
  }
  void respond(const std::string& line, Reply reply);

  void handle_line(const std::string& line);
  Reply execute(const std::string& cmd);
  Reply query(const std::string& head, const std::string& tail, const std::vector<std::string>& args);
  Reply qmtcfg(const std::vector<std::string>& args);
  Reply qsslcfg(const std::vector<std::string>& args);
  Reply qmtopen(const std::vector<std::string>& args);
  Reply qmtconn(const std::vector<std::string>& args);
  Reply qmtdisc(const std::vector<std::string>& args, const char* label);
  Reply qmtpubex(const std::vector<std::string>& args);
  Reply qgpsloc(int mode);
  void finish_publish();
  // The session of client `idx` ends: reported as "+QMTSTAT: idx,err".
  void session_lost(int idx, int err, const std::string& why);
  void broker_drops(Nanos away_for);
  void network_lost(Nanos away_for);
  void watch_session();
  TlsCredentials credentials(const Client& c) const;
  std::string clock_text() const;
  bool tls_ready(const Client& c) const;
  Client* client_arg(const std::vector<std::string>& args, size_t i);

  Scheduler& sched_;
  Usart& usart_;
  Wiring wiring_;
  Config cfg_;
  std::unique_ptr<SupplyRail> rail_;  // with the rail supply only
  std::unique_ptr<BrokerLink> broker_;
  InProcessBroker* in_process_ = nullptr;
  std::vector<EventFn> events_;

  Power power_ = Power::Off;
  uint64_t epoch_ = 0;  // bumped at every power change; stale events check it
  Nanos key_down_at_ = 0;
  bool key_down_ = false;
  Power power_at_press_ = Power::Off;
  Nanos reset_at_ = 0;
  Nanos ready_at_ = 0;
  Nanos line_free_at_ = 0;
  Nanos jitter_ = 0;
  RandomStream jitter_stream_;
  Nanos broker_back_at_ = 0;  // a dropped broker refuses opens until then
  Nanos network_back_at_ = 0;  // no registration (opens fail) until then
  bool watching_ = false;     // the session watch is scheduled

  bool echo_ = true;
  int ctzu_ = 0;
  std::string line_;
  SerialHistory history_{"eg21"};
  std::vector<Client> clients_ = std::vector<Client>(6);
  std::vector<TlsContext> tls_ = std::vector<TlsContext>(6);
  bool gnss_on_ = false;
  Nanos transfer_until_ = 0;  // the radio sends a message until then
  Nanos gnss_on_at_ = 0;

  // Data mode after the '>' prompt of AT+QMTPUBEX.
  bool data_mode_ = false;
  size_t data_expected_ = 0;
  Nanos data_from_ = 0;  // when the prompt starts to go out
  bool early_payload_ = false;
  std::string data_;
  PublishRecord pending_{};
  int pending_client_ = 0;
};

}  // namespace sim
