// Which device models sit on the board and where they connect. One line (or
// a few) per model; the scenario decides what is fitted and how it behaves.
#include "board/board.h"
#include "devices/sdcard/sd_card.h"
#include "devices/bme680/bme680.h"
#include "devices/mlx90632/mlx90632.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>

#include "board/board_view.h"
#include "board/led_pins.h"
#include "devices/ds18b20/ds18b20.h"
#include "devices/adxl/adxl.h"
#include "devices/indicators/indicators.h"
#include "devices/lcd/hd44780.h"
#include "devices/modem/eg21_modem.h"
#include "devices/supply/supply.h"
#include "devices/veml6030/veml6030.h"
#include "devices/vl53l0x/vl53l0x.h"
#include "devices/wifi/esp_at_module.h"
#include "devices/wifi/portal_bridge.h"
#include "net/mosquitto_bridge.h"

namespace sim {

// What the models report, as the log's device lines: their own events under
// the part's name, scenario faults as FAULT and broken protocol or timing as
// WARN.
namespace {
std::string event_source(const Device& device) {
  std::string source = device.name() == "sdcard" ? "SDCARD" : device.name() == "supply" ? "KEY" : std::string(device.name());
  for (char& c : source) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return source;
}

// An I2C part at `address` on `bus`: its settings from the scenario section
// named after the model (Model::kSection; wrong settings are refused even
// when the part is left out), fitted unless that section says
// "present": false. `wires` are the part's pins, if the board connects any.
struct I2cParts {
  Board& board;
  const Scenario& scenario;

  template <class Model>
  bool fitted() const {
    return get_or<bool>(scenario.section(Model::kSection), "present", true);
  }

  template <class Model, class... Wires>
  Model* fit(I2c& bus, uint8_t address, Wires&&... wires) {
    auto config = Model::config_from(scenario.section(Model::kSection));
    config.noise.set_stream(board.random().stream(std::string(Model::kSection) + ".noise"));
    if (!fitted<Model>()) return nullptr;
    auto& part = board.add_device<Model>(board.mcu().sched, std::forward<Wires>(wires)..., std::move(config));
    bus.attach(address, &part);
    return &part;
  }
};

// A serial model's reply_jitter: up to this much on every reply's latency.
Nanos reply_jitter(const nlohmann::json& section, const std::string& name) {
  auto it = section.find("reply_jitter");
  if (it == section.end() || it->is_null()) return 0;
  Nanos jitter = parse_duration(it->get<std::string>());
  if (jitter > 10 * kSec) throw ScenarioError(name + ".reply_jitter must be at most 10s");
  return jitter;
}
}  // namespace

std::set<std::string> Board::log_sources() const {
  std::set<std::string> all{"SIM", "LCD", "LED", "POWER", "MODEM", "WIFI", "RTC", "MAINS", "SLEEP", "FAULT", "WARN"};
  for (const auto& d : devices_) all.insert(event_source(*d));
  return all;
}

void Board::log_reports(Device& device) {
  device.set_draw_sink(energy_->meter().attach(std::string(device.name()), device.supply_states()));
  device.report_supply(now());
  std::string source = event_source(device);
  device.set_report_sink([this, source](const Device& dev, Device::Report kind, Nanos t, const std::string& what) {
    if (kind == Device::Report::Event) log_.add(t, source, what, "device");
    else if (kind == Device::Report::Fault) log_.add(t, "FAULT", std::string(dev.name()) + ": " + what, "fault");
    else log_.add(t, "WARN", std::string(dev.name()) + ": " + what, "violation");
  });
}

void Board::wire_devices() {
  Mcu& m = *mcu_;
  I2cParts i2c{*this, scenario_};
  // LCD: RS PD2, E PC12, D4-D7 PB0-PB3, supplied from the EN_PWR rail (PB5).
  if (const auto& lcd = scenario_.section("lcd"); get_or<bool>(lcd, "present", true)) {
    Hd44780Timing t;
    t.clock_scale = get_or<double>(lcd, "clock_scale", 1.0);
    t.power_up = static_cast<Nanos>(get_or<double>(lcd, "power_up_ms", 40.0) * kMs);
    std::string supply = get_or<std::string>(lcd, "supply", "rail");
    if (supply != "rail" && supply != "always") throw ScenarioError("lcd supply must be rail or always");
    add_device<Hd44780>(m.sched, Hd44780::Pin{&m.gpiod, 2}, Hd44780::Pin{&m.gpioc, 12}, m.gpiob, 0, t,
                        supply == "rail" ? std::make_unique<SupplyRail>(m.sched, m.gpiob, 5) : nullptr);
  }
  add_device<Indicators>(m.sched, std::array<Indicators::Wire, kIndicatorCount>{{
      {Indicator::RedLed, &m.gpioc, kRedLedPin, true},
      {Indicator::GreenLed, &m.gpiob, kGreenLedPin, true},
      {Indicator::BlueLed, &m.gpioc, kBlueLedPin, true},
      {Indicator::PowerRail, &m.gpiob, 5, false},
      {Indicator::Rail4V, &m.gpiob, 4, false},
      {Indicator::Backlight, &m.gpioc, 11, false},
      {Indicator::WifiEnable, &m.gpioa, 12, false},
  }});
  // A real MQTT broker behind both links' clients, or the in-process one.
  std::optional<MosquittoBridge::Options> bridge;
  auto delivered = std::make_shared<MessageLog>();
  if (const auto& b = scenario_.section("mqtt_bridge"); !b.empty()) {
    for (const auto& [key, value] : b.items())
      if (key != "address") throw ScenarioError("mqtt_bridge." + key + " is not a field");
    std::string address = get_or<std::string>(b, "address", "");
    if (!address.empty()) {
      bridge.emplace();
      if (!MosquittoBridge::parse_address(address, bridge->host, bridge->port))
        throw ScenarioError("mqtt_bridge.address '" + address + "' is not HOST:PORT");
      // What only the in-process broker can do is refused, not ignored.
      for (const char* link : {"modem", "wifi"}) {
        const auto& section = scenario_.section(link);
        auto it = section.find("broker");
        if (it == section.end() || !it->is_object()) continue;
        if (!get_or<bool>(*it, "reachable", true) || get_or<int>(*it, "connack", 0) != 0)
          throw ScenarioError(std::string(link) + ".broker.reachable and .connack set the in-process broker; "
                              "a real broker (mqtt_bridge) decides them itself");
      }
    }
  }
  auto bridge_for = [&](const char* link) -> std::unique_ptr<BrokerLink> {
    if (!bridge) return nullptr;
    auto o = *bridge;
    o.link = link;
    return std::make_unique<MosquittoBridge>(o, delivered);
  };
  // LTE modem on USART1: PWRKEY PA11, RESET_EG PA8, supply from the 4 V rail PB4.
  if (const auto& modem = scenario_.section("modem"); get_or<bool>(modem, "present", true)) {
    Eg21Modem::Wiring wires{{&m.gpioa, 11}, {&m.gpioa, 8}, {&m.gpiob, 4}};
    auto& eg21 = add_device<Eg21Modem>(m.sched, m.usart1, wires, Eg21Modem::config_from(modem), bridge_for("lte"));
    m.usart1.attach(&eg21);
    if (Nanos jitter = reply_jitter(modem, "modem")) eg21.set_reply_jitter(jitter, random_.stream("modem.replies"));
    eg21.on_event([this](Nanos t, const std::string& what) { log_.add(t, "MODEM", what); });
  }
  // Wi-Fi module on USART2, enable pin PA12; its MQTT client reaches the
  // modem's broker when there is one.
  if (const auto& wifi = scenario_.section("wifi"); get_or<bool>(wifi, "present", true)) {
    auto config = EspAtModule::config_from(wifi);
    std::unique_ptr<BrokerLink> broker = bridge_for("wifi");
    if (auto* modem = device<Eg21Modem>(); !broker && modem && modem->in_process_broker()) {
      auto session = std::make_unique<BrokerSession>(*modem->in_process_broker(), "wifi");
      session->reachable = config.broker_reachable;
      session->connack_code = config.broker_connack;
      broker = std::move(session);
    }
    auto& module = add_device<EspAtModule>(m.sched, m.usart2, Pin{&m.gpioa, 12}, config, std::move(broker));
    m.usart2.attach(&module);
    if (Nanos jitter = reply_jitter(wifi, "wifi")) module.set_reply_jitter(jitter, random_.stream("wifi.replies"));
    module.on_event([this](Nanos t, const std::string& what) { log_.add(t, "WIFI", what); });
    if (config.portal_bridge) {
      auto& bridge = add_device<PortalBridge>(m.sched, module, config.portal_port);
      m.sched.at(0, [this, port = bridge.port()] {
        log_.add(0, "WIFI", "portal server bridged to http://127.0.0.1:" + std::to_string(port) + "/");
      });
    }
  }
  // The calendar as the firmware sets it (start values, network time).
  m.rtc.on_date_set = [this](const CalendarTime& c) {
    char text[40];
    std::snprintf(text, sizeof text, "set %04d-%02d-%02d %02d:%02d:%02d weekday %d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.weekday);
    log_.add(now(), "RTC", text);
  };
  // SD card: SPI2, chip select PB12, powered throughout or from the EN_PWR
  // rail (PB5).
  if (const auto& sd = scenario_.section("sdcard"); get_or<bool>(sd, "present", true)) {
    auto config = sd_card_config(scenario_);
    auto rail = config.on_rail ? std::make_unique<SupplyRail>(m.sched, m.gpiob, 5) : nullptr;
    m.spi2.attach(&add_device<SdCard>(m.sched, m.gpiob, 12, std::move(config), std::move(rail)));
  }
  // BME680: SPI1, chip select PA4. (Sections are checked even when absent.)
  if (auto c = bme680_config(scenario_); get_or<bool>(scenario_.section("bme680"), "present", true)) {
    c.noise.set_stream(random_.stream("bme680.noise"));
    m.spi1.attach(&add_device<Bme680>(m.sched, m.gpioa, 4, std::move(c)));
  }
  // MLX90632: I2C2 at its fixed address.
  i2c.fit<Mlx90632>(m.i2c2, Mlx90632::kAddress);
  // Mains sense PC1, battery divider on PA0 (ADC_IN0), user key PC13.
  {
    const auto& supply = scenario_.section("supply");
    SupplyConfig c;
    c.battery_volts = get_or<double>(supply, "battery_volts", c.battery_volts);
    if (c.battery_volts < 0) throw ScenarioError("supply battery_volts must not be negative");
    auto spans = [&supply](const char* key) {
      std::vector<SupplyConfig::Span> out;
      for (const auto& s : supply.value(key, nlohmann::json::array()))
        out.push_back({parse_duration(s.at("at").get<std::string>()), parse_duration(s.at("for").get<std::string>())});
      return out;
    };
    for (const auto& b : supply.value("battery_changes", nlohmann::json::array())) {
      double volts = b.at("volts").get<double>();
      if (volts < 0) throw ScenarioError("supply battery_changes: volts must not be negative");
      c.battery_changes.push_back({parse_duration(b.at("at").get<std::string>()), volts});
    }
    c.mains_outages = spans("mains_outages");
    c.key_presses = spans("key_presses");
    auto duration = [](const nlohmann::json& j, const char* key) { return parse_duration(j.at(key).get<std::string>()); };
    // A shorter mean would bury the run in events rather than test anything.
    auto mean_interval = [&](const nlohmann::json& j, const char* field) {
      Nanos mean = duration(j, "mean_interval");
      if (mean < kSec) throw ScenarioError(std::string("supply ") + field + ".mean_interval must be at least 1s");
      return mean;
    };
    if (auto it = supply.find("random_mains_outages"); it != supply.end() && !it->is_null()) {
      c.random_outages = {mean_interval(*it, "random_mains_outages"), duration(*it, "shortest"), duration(*it, "longest")};
      if (c.random_outages->longest < c.random_outages->shortest)
        throw ScenarioError("supply random_mains_outages: longest is shorter than shortest");
      c.outage_stream = random_.stream("supply.mains_outages");
    }
    if (auto it = supply.find("random_key_presses"); it != supply.end() && !it->is_null()) {
      c.random_presses = {mean_interval(*it, "random_key_presses"), duration(*it, "for")};
      c.press_stream = random_.stream("supply.key_presses");
    }
    auto& power = add_device<Supply>(m.sched, Pin{&m.gpioc, 1}, Pin{&m.gpioc, 13}, m.adc, 0, c);
    power.on_mains([this](bool present) { log_.add(now(), "MAINS", present ? "back" : "lost"); });
  }
  // DS18B20 probe on the 1-Wire line PC0, pulled up on the board.
  {
    m.gpioc.add_board_pullup(0);
    auto probe = Ds18b20Config::from(scenario_.section("ds18b20"));
    probe.noise.set_stream(random_.stream("ds18b20.noise"));
    if (probe.present || probe.shorted) add_device<Ds18b20>(m.sched, m.gpioc, 0, probe);
  }
  // Accelerometers on I2C1: ADXL375 at 0x53 (ALT ADDRESS low), ADXL345 at
  // 0x1D (ALT ADDRESS high).
  i2c.fit<Adxl375>(m.i2c1, 0x53);
  i2c.fit<Adxl345>(m.i2c1, 0x1D);
  // Ambient light sensor on I2C2 at 0x48 (ADDR low).
  i2c.fit<Veml6030>(m.i2c2, 0x48);
  // Distance sensor on I2C2 at 0x29: XSHUT PC9, open-drain GPIO1 on PC7 with
  // a pull-up fitted with it.
  if (i2c.fitted<Vl53l0x>()) m.gpioc.add_board_pullup(7);
  i2c.fit<Vl53l0x>(m.i2c2, 0x29, m.gpioc, 9, 7);
  energy_->finish_wiring(device<Supply>(), [this](Nanos t, double volts, double amps) {
    brownout_at_ = t;
    char text[160];
    std::snprintf(text, sizeof text, "brown-out: battery %.3f V at %.1f mA (cut-off %.2f V, regulators %.2f V)", volts,
                  amps * 1e3, energy_->battery_config().cutoff_volts, energy_->battery_config().regulator_min_volts);
    log_.add(t, "POWER", text);
    mcu_->end_run_at(t);
  });
  // The MCU's own register blocks report misuse like a model.
  m.on_bus_violation = [this](const BusViolation& v) { log_.add(v.time, "WARN", "mcu: " + v.what, "violation"); };
  // Keep last: the view watches the models above.
  log_board_view(*this);
}

}  // namespace sim
