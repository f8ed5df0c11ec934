// Which device models sit on the board and where they connect. One line (or
// a few) per model; the scenario decides what is fitted and how it behaves.
#include "board/board.h"
#include "devices/sdcard/sd_card.h"

#include <cstdio>

#include "board/board_view.h"
#include "devices/indicators/indicators.h"
#include "devices/lcd/hd44780.h"
#include "devices/modem/eg21_modem.h"
#include "devices/supply/supply.h"
#include "devices/wifi/esp_at_module.h"
#include "devices/wifi/portal_bridge.h"

namespace sim {

void Board::wire_devices() {
  Mcu& m = *mcu_;
  // LCD: RS PD2, E PC12, D4-D7 PB0-PB3.
  if (const auto& lcd = scenario_.section("lcd"); get_or<bool>(lcd, "present", true)) {
    Hd44780Timing t;
    t.clock_scale = get_or<double>(lcd, "clock_scale", 1.0);
    t.power_up = static_cast<Nanos>(get_or<double>(lcd, "power_up_ms", 40.0) * kMs);
    add_device<Hd44780>(m.sched, Hd44780::Pin{&m.gpiod, 2}, Hd44780::Pin{&m.gpioc, 12}, m.gpiob, 0, t);
  }
  add_device<Indicators>(std::array<Indicators::Wire, kIndicatorCount>{{
      {Indicator::RedLed, &m.gpioc, 6, true},
      {Indicator::GreenLed, &m.gpiob, 14, true},
      {Indicator::BlueLed, &m.gpioc, 8, true},
      {Indicator::PowerRail, &m.gpiob, 5, false},
      {Indicator::Rail4V, &m.gpiob, 4, false},
      {Indicator::Backlight, &m.gpioc, 11, false},
      {Indicator::WifiEnable, &m.gpioa, 12, false},
  }});
  // LTE modem on USART1: PWRKEY PA11, RESET_EG PA8, supply from the 4 V rail PB4.
  if (const auto& modem = scenario_.section("modem"); get_or<bool>(modem, "present", true)) {
    auto& eg21 = add_device<Eg21Modem>(m.sched, m.usart1, m.gpioa, m.gpiob, Eg21Modem::config_from(modem));
    m.usart1.attach(&eg21);
    eg21.on_event([this](Nanos t, const std::string& what) { log_.add(t, "MODEM", what); });
  }
  // Wi-Fi module on USART2, enable pin PA12; its MQTT client reaches the
  // modem's broker when there is one.
  if (const auto& wifi = scenario_.section("wifi"); get_or<bool>(wifi, "present", true)) {
    auto config = EspAtModule::config_from(wifi);
    std::unique_ptr<BrokerLink> broker;
    if (auto* modem = device<Eg21Modem>(); modem && modem->in_process_broker()) {
      auto session = std::make_unique<BrokerSession>(*modem->in_process_broker(), "wifi");
      session->reachable = config.broker_reachable;
      session->connack_code = config.broker_connack;
      broker = std::move(session);
    }
    auto& module = add_device<EspAtModule>(m.sched, m.usart2, m.gpioa, config, std::move(broker));
    m.usart2.attach(&module);
    module.on_event([this](Nanos t, const std::string& what) { log_.add(t, "WIFI", what); });
    if (config.portal_bridge) {
      auto& bridge = add_device<PortalBridge>(m.sched, module, config.portal_port);
      m.sched.at(0, [this, port = bridge.port()] {
        log_.add(0, "WIFI", "portal server bridged to 127.0.0.1:" + std::to_string(port));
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
  // SD card: SPI2, chip select PB12.
  if (const auto& sd = scenario_.section("sdcard"); get_or<bool>(sd, "present", true)) {
    m.spi2.attach(&add_device<SdCard>(m.sched, m.gpiob, 12, sd_card_config(scenario_)));
  }
  // Mains sense PC1, battery divider on PA0, user key PC13.
  {
    const auto& supply = scenario_.section("supply");
    SupplyConfig c;
    c.battery_volts = get_or<double>(supply, "battery_volts", c.battery_volts);
    auto spans = [&supply](const char* key) {
      std::vector<SupplyConfig::Span> out;
      for (const auto& s : supply.value(key, nlohmann::json::array()))
        out.push_back({parse_duration(s.at("at").get<std::string>()), parse_duration(s.at("for").get<std::string>())});
      return out;
    };
    c.mains_outages = spans("mains_outages");
    c.key_presses = spans("key_presses");
    add_device<Supply>(m.sched, m.gpioc, m.adc, c);
    for (const auto& o : c.mains_outages) {
      m.sched.at(o.at, [this] { log_.add(now(), "MAINS", "lost"); });
      m.sched.at(o.at + o.length, [this] { log_.add(now(), "MAINS", "back"); });
    }
  }
  // Keep last: the view watches the models above.
  log_board_view(*this);
}

}  // namespace sim
