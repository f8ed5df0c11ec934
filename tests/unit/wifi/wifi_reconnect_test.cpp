// The Wi-Fi publish after the broker session or the network was lost, or
// the join refused: the module joins and connects again on later cycles,
// with a bounded back-off; no publish without the modem's identity or off
// the network.
#include <cstring>
#include <string>

#include "eg21_functions.h"
#include "session_retry.h"
#include "wifi_bench.h"

using wifi_test::WifiBench;

namespace {

// Each cycle's result as '1' or '0', and the cycles that made a new attempt
// (a command line starting with `attempt` sent) as 'r'.
struct Outcome {
  std::string results, reconnects;
};

Outcome cycles_until(WifiBench& bench, const char* attempt, sim::Nanos until) {
  Outcome run;
  bench.run(
      [&] {
        std::memcpy(eg21.IMEI_Number, "866834041644845", 15);
        Connect_WIFI();
        Connect_WIFI_to_Server();
        while (HAL_GetTick() < until / sim::kMs) {
          int before = bench.lines_starting(attempt);
          run.results += Publish_Data_Wifi() ? '1' : '0';
          run.reconnects += bench.lines_starting(attempt) > before ? 'r' : '.';
          Delayms(3000);
        }
      },
      900 * sim::kSec);
  return run;
}

// The broker drops the session at 60 s and stays away for `away`.
Outcome cycles_through_an_outage(const std::string& away, sim::Nanos until) {
  WifiBench bench(R"({"wifi":{"faults":{"disconnect_at":"60s","disconnect_for":")" + away + R"("}}})");
  return cycles_until(bench, "AT+MQTTCLEAN", until);
}

TEST(WifiReconnect, BackOffWhileTheBrokerStaysAway) {
  Outcome run = cycles_through_an_outage("0s", 400 * sim::kSec);
  size_t gap = run.results.find('0');
  ASSERT_NE(gap, std::string::npos);
  EXPECT_EQ(run.results.find('1', gap), std::string::npos) << run.results;
  EXPECT_EQ(run.reconnects.find('r'), gap + 1) << run.reconnects;
  // After the first failure: the next cycle, then after 1, 2, 4 ... cycles.
  EXPECT_EQ(run.reconnects.substr(gap, 13), ".r.r..r....r.") << run.reconnects;
}

TEST(WifiReconnect, DocumentsArriveAgainAfterAnOutage) {
  Outcome run = cycles_through_an_outage("40s", 240 * sim::kSec);
  size_t gap = run.results.find('0');
  ASSERT_NE(gap, std::string::npos);
  size_t back = run.results.find('1', gap);
  ASSERT_NE(back, std::string::npos) << run.results;
  EXPECT_EQ(run.results.find('0', back), std::string::npos) << run.results;
  EXPECT_EQ(wifi_session.lost, 0);
}

TEST(WifiReconnect, NoIdentityNoPublish) {
  WifiBench bench;
  uint8_t result = 9;
  bench.run([&] {
    Connect_WIFI();
    Connect_WIFI_to_Server();
    result = Publish_Data_Wifi();
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(bench.lines_starting("AT+MQTTPUBRAW"), 0);
  EXPECT_EQ(bench.lcd(2), "No IMEI:not sent");
}

TEST(WifiReconnect, RefusedJoinIsRetriedWithBackOffAndNothingIsSent) {
  WifiBench bench(R"({"wifi":{"networks":[{"ssid":"VelTor-Field-Net","password":"changed-on-site"}]}})");
  Outcome run = cycles_until(bench, "AT+CWJAP=", 300 * sim::kSec);
  EXPECT_EQ(run.results.find('1'), std::string::npos) << run.results;
  // The first cycle finds no network, then: the next cycle, after 1, 2, 4 ...
  ASSERT_GE(run.reconnects.size(), 13u);
  EXPECT_EQ(run.reconnects.substr(0, 13), ".r.r..r....r.") << run.reconnects;
  EXPECT_EQ(bench.lines_starting("AT+MQTTPUBRAW"), 0) << "a publish sent off the network";
  EXPECT_EQ(bench.lcd(2), "No WiFi:not sent");
  EXPECT_EQ(bench.lcd(1).find("Connected"), std::string::npos) << bench.lcd(1);
}

TEST(WifiReconnect, NetworkBackAfterALossIsJoinedAgain) {
  WifiBench bench(R"({"wifi":{"faults":{"network_lost_at":"60s","network_lost_for":"90s"}}})");
  Outcome run = cycles_until(bench, "AT+CWJAP=", 400 * sim::kSec);
  size_t gap = run.results.find('0');
  ASSERT_NE(gap, std::string::npos) << run.results;
  size_t back = run.results.find('1', gap);
  ASSERT_NE(back, std::string::npos) << run.results;
  EXPECT_EQ(run.reconnects[back], 'r') << "the first document after the loss follows a join: " << run.reconnects;
  EXPECT_EQ(run.results.find('0', back), std::string::npos) << run.results;
  EXPECT_TRUE(bench.module().joined());
  EXPECT_EQ(wifi_session.lost, 0);
}

}  // namespace
