// The serial devices' Config defaults are the world the default scenario file
// describes, so a model built without the file behaves as one built from it;
// physical inputs outside what a board can see are refused.
#include <gtest/gtest.h>

#include "board/board.h"
#include "devices/modem/eg21_modem.h"
#include "devices/wifi/esp_at_module.h"
#include "scenario/scenario.h"

namespace {

TEST(ModelConfig, ModemDefaultsAreTheDefaultScenario) {
  const auto file = sim::Eg21Modem::config_from(sim::Scenario::defaults().section("modem"));
  const sim::Eg21Modem::Config defaults;
  EXPECT_EQ(file.silent, defaults.silent);
  EXPECT_EQ(file.supply, defaults.supply);
  EXPECT_EQ(file.boot_time, defaults.boot_time);
  EXPECT_EQ(file.latency, defaults.latency);
  EXPECT_EQ(file.boot_urcs, defaults.boot_urcs);
  EXPECT_EQ(file.imei, defaults.imei);
  EXPECT_EQ(file.revision, defaults.revision);
  EXPECT_EQ(file.rssi, defaults.rssi);
  EXPECT_EQ(file.ber, defaults.ber);
  EXPECT_EQ(file.network_time, defaults.network_time);
  EXPECT_EQ(file.zone_quarters, defaults.zone_quarters);
  EXPECT_EQ(file.gnss.fix_after, defaults.gnss.fix_after);
  EXPECT_EQ(file.gnss.latitude, defaults.gnss.latitude);
  EXPECT_EQ(file.gnss.longitude, defaults.gnss.longitude);
  EXPECT_EQ(file.gnss.altitude, defaults.gnss.altitude);
  EXPECT_EQ(file.gnss.satellites, defaults.gnss.satellites);
  EXPECT_EQ(file.ufs, defaults.ufs);
  EXPECT_EQ(file.broker_reachable, defaults.broker_reachable);
  EXPECT_EQ(file.broker_connack, defaults.broker_connack);
  EXPECT_EQ(file.connect_retransmissions, defaults.connect_retransmissions);
  EXPECT_EQ(file.broker_timing.open, defaults.broker_timing.open);
  EXPECT_EQ(file.broker_timing.open_failure, defaults.broker_timing.open_failure);
  EXPECT_EQ(file.broker_timing.connack, defaults.broker_timing.connack);
  EXPECT_EQ(file.broker_timing.puback, defaults.broker_timing.puback);
  EXPECT_TRUE(file.errors.empty() && file.splits.empty() && file.long_replies.empty() && file.urcs.empty());
}

TEST(ModelConfig, WifiModuleDefaultsAreTheDefaultScenario) {
  const auto file = sim::EspAtModule::config_from(sim::Scenario::defaults().section("wifi"));
  const sim::EspAtModule::Config defaults;
  EXPECT_EQ(file.silent, defaults.silent);
  EXPECT_EQ(file.boot_time, defaults.boot_time);
  EXPECT_EQ(file.latency, defaults.latency);
  EXPECT_EQ(file.mac, defaults.mac);
  EXPECT_EQ(file.rf_power, defaults.rf_power);
  EXPECT_EQ(file.remembered, defaults.remembered);
  EXPECT_EQ(file.join_time, defaults.join_time);
  EXPECT_EQ(file.refused_time, defaults.refused_time);
  EXPECT_EQ(file.scan_time, defaults.scan_time);
  EXPECT_EQ(file.join_timeout, defaults.join_timeout);
  EXPECT_EQ(file.weakest_rssi, defaults.weakest_rssi);
  EXPECT_EQ(file.sntp_reachable, defaults.sntp_reachable);
  EXPECT_EQ(file.sntp_time, defaults.sntp_time);
  EXPECT_EQ(file.utc_at_start, defaults.utc_at_start);
  EXPECT_EQ(file.broker_reachable, defaults.broker_reachable);
  EXPECT_EQ(file.broker_connack, defaults.broker_connack);
  EXPECT_EQ(file.certificates, defaults.certificates);
  EXPECT_EQ(file.connect_time, defaults.connect_time);
  EXPECT_EQ(file.puback_time, defaults.puback_time);
  EXPECT_EQ(file.disconnect_at, defaults.disconnect_at);
  EXPECT_EQ(file.disconnect_for, defaults.disconnect_for);
  EXPECT_EQ(file.network_lost_at, defaults.network_lost_at);
  EXPECT_EQ(file.network_lost_for, defaults.network_lost_for);
  EXPECT_EQ(file.reconnect_interval, defaults.reconnect_interval);
  EXPECT_EQ(file.portal_bridge, defaults.portal_bridge);
  EXPECT_EQ(file.portal_port, defaults.portal_port);
  // The networks around the board are the world's, not the module's: a
  // module knows none until the scenario places them.
  EXPECT_TRUE(defaults.networks.empty());
}

TEST(ModelConfig, BatteryVoltageBelowZeroIsRefused) {
  for (const char* bad : {R"({"supply":{"battery_volts":-0.5}})", R"({"supply":{"battery_changes":[{"at":"1s","volts":-1}]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim::Board board(sim::Scenario::defaults().with(bad)), sim::ScenarioError);
  }
}

}  // namespace
