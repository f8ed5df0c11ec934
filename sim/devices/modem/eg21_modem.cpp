// The EG21 model's power: its supply, the PWRKEY and RESET lines, boot and
// switch-off.
#include "devices/modem/eg21_modem.h"

#include <cstdio>

#include "devices/modem/eg21_text.h"

namespace sim {

using namespace eg21;

namespace {

constexpr Nanos kPowerOnHold = 500 * kMs;
constexpr Nanos kPowerOffHold = 650 * kMs;
constexpr Nanos kResetHold = 150 * kMs;

}  // namespace

Eg21Modem::Eg21Modem(Scheduler& sched, Usart& usart, Wiring wiring, Config config, std::unique_ptr<BrokerLink> broker)
    : sched_(sched), usart_(usart), wiring_(wiring), cfg_(std::move(config)), broker_(std::move(broker)) {
  if (!broker_) {
    auto b = std::make_unique<InProcessBroker>();
    b->reachable = cfg_.broker_reachable;
    b->connack_code = cfg_.broker_connack;
    in_process_ = b.get();
    broker_ = std::move(b);
  }
  wiring_.pwrkey.port->watch(wiring_.pwrkey.mask(), [this](int, bool level) { key_changed(level); });
  wiring_.reset.port->watch(wiring_.reset.mask(), [this](int, bool level) { reset_changed(level); });
  if (cfg_.supply == Config::Supply::Rail) {
    rail_ = std::make_unique<SupplyRail>(sched_, *wiring_.rail.port, wiring_.rail.pin);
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
  if (cfg_.disconnect_at)
    sched_.at(*cfg_.disconnect_at, [this] { broker_drops(cfg_.disconnect_for == 0 ? kNever : cfg_.disconnect_for); });
  for (auto [at, away] : cfg_.broker_outages)
    sched_.at(at, [this, away] {
      fault(now(), "broker_outages: broker away for " + std::to_string(away / kSec) + " s");
      broker_drops(away);
    });
  for (auto [at, away] : cfg_.network_losses)
    sched_.at(at, [this, away] {
      fault(now(), "network_losses: registration lost for " + std::to_string(away / kSec) + " s");
      network_lost(away);
    });
}

// Every change of power or GNSS is emitted: the supply follows it there.
void Eg21Modem::emit(const std::string& what) {
  report_supply(now());
  for (auto& fn : events_) fn(now(), what);
}

std::vector<SupplyState> Eg21Modem::supply_states() const {
  // EG21-G Hardware Design, "Current consumption" table (typical, VBAT
  // 3.8 V): OFF state about 10 µA; idle registered on LTE-FDD with the UART
  // awake (the firmware never enables sleep, AT+QSCLK) about 17.6 mA; LTE
  // data transfer at the maximum output power (23 dBm) about 520 mA. The
  // table has no start-up figure: booting is assumed at 60 mA (network
  // search between the idle and transfer figures; override with
  // energy.currents_ma "eg21.booting").
  // GNSS on top, same document's GNSS section: tracking about 30 mA more.
  return {{"", "off", 0.010e-3},  {"", "booting", 60e-3}, {"", "idle", 17.6e-3}, {"", "transfer", 520e-3},
          {"gnss", "off", 0.0}, {"gnss", "tracking", 30e-3}};
}

void Eg21Modem::report_supply(Nanos t) const {
  draw(t, power_ == Power::Off ? 0 : power_ == Power::Booting ? 1 : t < transfer_until_ ? 3 : 2);
  draw(t, gnss_on_ && power_ != Power::Off ? 5 : 4);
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

}  // namespace sim
