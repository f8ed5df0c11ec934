// Wi-Fi module running its maker's AT firmware, on a serial line, as the
// maker's AT command documentation describes it.
//
// Modelled: the enable pin (high = on; the module boots and sends "ready"),
// AT+RST with its reboot, echo until ATE0, command lines ended by CR LF and
// at most 256 bytes, string parameters with their backslash escapes, "busy
// p..." for a command that arrives while one runs; AT+CWMODE, AT+CWJAP
// against the scenario's networks (join time, +CWJAP error codes, a weak
// signal timing out), the remembered network rejoined after a restart,
// AT+CWQAP, AT+CIPSTAMAC?, AT+RFPOWER?, AT+CIPSNTPCFG with +TIME_UPDATED,
// AT+CIPSNTPTIME?, AT+MQTTUSERCFG / MQTTCONN (TLS schemes need the time) /
// MQTTPUBRAW with its '>' prompt and exactly <length> bytes, then
// +MQTTPUB:OK or +MQTTPUB:FAIL; +MQTTDISCONNECTED:0 when the broker goes
// (the scenario's fault, or a real broker closing the connection), and the
// reconnection the connect line asked for. Networks that go off the air for
// a while (the scenario's fault): "WIFI DISCONNECT" and the MQTT session
// lost, joins then fail as for a network not there, and the module waits to
// be told to join again. MQTT goes through a
// BrokerLink. The soft access point (AT+CWSAP, "+STA_CONNECTED" when a
// station joins), AT+CIPMUX / CIPSERVER with up to five client links
// ("<link>,CONNECT", "+IPD,<link>,<length>:" relays of exactly the client's
// bytes, at most one TCP segment each, "<link>,CLOSED"), AT+CIPSEND with its
// prompt and exact byte count, AT+CIPCLOSE. Clients are driven through the
// client_* calls (a test, or the bridge to a real TCP port).
// A reply jitter adds a random 0..jitter to every reply sent after a
// latency (never reordering the line).
//
// Left out: scanning (CWLAP), DHCP and IP settings, the boot ROM's
// 74880-baud messages, flow control, sleep, loading certificates into the
// module (their contents come from the scenario; the in-process broker does
// not read them), subscriptions, stations leaving the access point.
//
// The code by concern: esp_at_config.cpp (scenario settings),
// esp_at_module.cpp (power, the serial line and command dispatch),
// esp_at_station.cpp (joining, SNTP), esp_at_access_point.cpp (soft access
// point and server links), esp_at_mqtt.cpp (the MQTT client).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/common/pin.h"
#include "devices/common/serial_history.h"
#include "devices/device.h"
#include "devices/modem/mqtt_broker.h"
#include "gpio.h"
#include "random.h"
#include "usart.h"

namespace sim {

class EspAtModule : public Device, public UartPeer {
 public:
  static constexpr double kBaud = 115200.0;
  static constexpr size_t kMaxLine = 256;  // bytes, with the line end

  struct Network {
    std::string ssid, password;
    int rssi = -55;  // dBm at the board
  };
  struct Config {
    bool silent = false;  // powers up, never answers
    Nanos boot_time = 900 * kMs;
    Nanos latency = 5 * kMs;
    std::string mac = "1a:fe:35:98:d3:7b";
    int rf_power = 78;  // transmit power in 0.25 dBm
    std::vector<Network> networks;
    std::string remembered;  // network the module joined before (flash); empty: none
    Nanos join_time = 2200 * kMs;
    Nanos refused_time = 2500 * kMs;  // a wrong password reported
    Nanos scan_time = 1800 * kMs;     // a network that is not there reported
    Nanos join_timeout = 15 * kSec;
    int weakest_rssi = -90;  // below: the join times out
    bool sntp_reachable = true;
    Nanos sntp_time = 1200 * kMs;
    int64_t utc_at_start = 1730790930;  // 2024-11-05 07:15:30 UTC
    bool broker_reachable = true;
    int broker_connack = 0;
    bool certificates = true;  // client certificate and CA stored in the module
    std::string ca_pem, cert_pem, key_pem;  // their contents, when a real broker reads them
    Nanos connect_time = 2500 * kMs;
    Nanos puback_time = 300 * kMs;
    std::optional<Nanos> disconnect_at;  // the broker drops the session
    Nanos disconnect_for = 0;            // and is unreachable this long
    std::vector<std::pair<Nanos, Nanos>> broker_outages;  // {at, for}: away that long
    Nanos reconnect_interval = 1 * kSec;
    std::optional<Nanos> network_lost_at;  // every network goes off the air
    Nanos network_lost_for = 0;            // for this long (0: for good)
    bool portal_bridge = false;  // the server port on a real TCP listener
    int portal_port = 0;         // on 127.0.0.1; 0: a free one
  };
  // Reads the scenario's "wifi" section; unknown or mistyped fields are refused.
  static Config config_from(const nlohmann::json& section);

  enum class Power { Off, Booting, Ready };
  // A command parameter as parsed: its text with escapes resolved.
  struct Param {
    std::string text;
    bool quoted;
  };
  using EventFn = std::function<void(Nanos, const std::string&)>;

  // `enable`: the module's enable pin (high = on). Without a broker the
  // module makes an in-process one of its own.
  EspAtModule(Scheduler& sched, Usart& usart, Pin enable, Config config, std::unique_ptr<BrokerLink> broker = nullptr);

  std::string_view name() const override { return "esp-at"; }
  std::vector<SupplyState> supply_states() const override;
  void report_supply(Nanos t) const override;
  void on_byte_from_mcu(uint8_t byte, double baud) override;
  void on_event(EventFn fn) { events_.push_back(std::move(fn)); }

  Power power() const { return power_; }
  bool echo() const { return echo_; }
  bool joined() const { return !joined_ssid_.empty(); }
  const std::string& joined_ssid() const { return joined_ssid_; }
  bool time_synced() const { return synced_; }
  bool mqtt_connected() const { return mqtt_ == Mqtt::Connected; }
  InProcessBroker* in_process_broker() { return in_process_; }
  BrokerLink& broker() { return *broker_; }
  // For tests, kept once asked (keep_history): every byte the module took in
  // while it listened, in order, and every command line, without its end.
  void keep_history(bool keep = true) { history_.keep(keep); }
  const std::string& received() const { return history_.bytes(); }
  void clear_received() { history_.clear_bytes(); }
  const std::vector<std::string>& command_lines() const { return history_.lines(); }
  // Every reply sent after a latency comes up to `jitter` later, drawn from
  // `stream`.
  void set_reply_jitter(Nanos jitter, RandomStream stream) {
    jitter_ = jitter;
    jitter_stream_ = std::move(stream);
  }
  // The broker drops the session (the scenario's disconnect_at); it stays
  // away for `away_for` (kNever: for good).
  void broker_lost(Nanos away_for);
  // The soft access point and its server, as a client sees them.
  static constexpr int kLinks = 5;
  static constexpr size_t kSegment = 1460;  // bytes of one relay at most
  bool access_point_up() const { return !ap_ssid_.empty(); }
  const std::string& access_point_name() const { return ap_ssid_; }
  bool server_listening() const { return server_port_ != 0; }
  // A station joins the access point; false when there is none.
  bool station_joins(const std::string& mac = "24:ee:9a:2d:6e:b4");
  // A client opens a connection to the server: its link, or -1 when the
  // server is not listening or every link is taken.
  int client_connects();
  void client_sends(int link, const std::string& bytes);
  void client_closes(int link);
  bool link_open(int link) const { return link >= 0 && link < kLinks && links_[link]; }
  // Everything the module sent to a client link so far.
  const std::string& sent_to(int link) const { return sent_to_.at(link); }
  void on_link_data(std::function<void(int, const std::string&)> fn) { link_data_ = std::move(fn); }
  void on_link_closed(std::function<void(int)> fn) { link_closed_ = std::move(fn); }

  // The string parameters of the last AT+CWJAP, as the module parsed them.
  const std::vector<std::string>& last_join_parameters() const { return last_join_; }

 private:
  enum class Mqtt { Idle, Connecting, Connected, Lost };
  struct UserConfig {
    int scheme = 0;
    std::string client_id, user, password;
  };

  Nanos now() const { return sched_.now(); }
  void emit(const std::string& what);
  void enable_changed(bool high);
  void switch_off();
  void boot(Nanos after);
  void send(const std::string& text, Nanos delay = 0);
  void finish(const std::string& text, Nanos delay);  // final result of the running command
  void handle_line(const std::string& line);
  void execute(const std::string& cmd);

  void cwjap(const std::vector<Param>& p);
  void start_join(const Network* net, const std::string& ssid, bool reply);
  void lose_network();
  // The scenario's network of that name, while it is on the air.
  const Network* network_named(const std::string& ssid) const;
  // Every network off the air for `away_for` (kNever: for good).
  void networks_lost(Nanos away_for);
  void maybe_sync_time();
  void mqtt_userconfig(const std::vector<Param>& p);
  void mqtt_connect(const std::vector<Param>& p);
  void mqtt_try_connect(bool reply);
  void mqtt_pubraw(const std::vector<Param>& p);
  void finish_publish();
  void session_lost(const std::string& why);
  void watch_session();
  TlsCredentials credentials(bool tls, bool verify_server, bool client_cert) const;
  void close_link(int link, bool report);
  void reset_network_side();
  std::string clock_text() const;

  Scheduler& sched_;
  Usart& usart_;
  Pin enable_;
  Config cfg_;
  std::unique_ptr<BrokerLink> broker_;
  InProcessBroker* in_process_ = nullptr;
  std::vector<EventFn> events_;

  Power power_ = Power::Off;
  uint64_t epoch_ = 0;     // bumped at every power change; stale events check it
  uint64_t command_ = 0;   // bumped when the running command ends
  bool busy_ = false;
  Nanos line_free_at_ = 0;
  Nanos jitter_ = 0;
  RandomStream jitter_stream_;
  bool echo_ = true;
  int mode_ = 1;  // kept in flash across restarts
  std::string line_;
  bool line_too_long_ = false;
  uint8_t last_byte_ = 0;
  SerialHistory history_{"esp-at"};
  std::vector<std::string> last_join_;

  std::string joined_ssid_;
  Nanos networks_back_at_ = 0;  // off the air until then
  uint64_t join_epoch_ = 0;
  bool sntp_enabled_ = false;
  int timezone_ = 0;
  bool synced_ = false;
  Nanos synced_at_ = 0;

  UserConfig user_;
  bool user_set_ = false;
  Mqtt mqtt_ = Mqtt::Idle;
  std::string mqtt_host_;
  int mqtt_port_ = 0;
  bool mqtt_reconnect_ = false;
  Nanos broker_back_at_ = 0;
  bool watching_ = false;  // the session watch is scheduled

  std::string ap_ssid_;
  Nanos transfer_until_ = 0;  // the radio sends a message until then
  bool mux_ = false;
  int server_port_ = 0;
  std::array<bool, kLinks> links_{};
  std::array<std::string, kLinks> sent_to_{};
  std::function<void(int, const std::string&)> link_data_;
  std::function<void(int)> link_closed_;
  int data_link_ = -1;  // data mode for a client link; -1: for MQTT

  bool data_mode_ = false;
  size_t data_expected_ = 0;
  std::string data_;
  PublishRecord pending_{};
};

}  // namespace sim
