// The board's telemetry through a real mosquitto over mutual TLS: what a
// subscriber receives, the broker's refusals of bad certificates, and a
// broker that goes away and comes back while the board runs.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "board/telemetry_log.h"
#include "devices/lcd/hd44780.h"
#include "devices/modem/eg21_modem.h"
#include "eg21_functions.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "main.h"
#include "real_broker.h"
#include "wifi_functions.h"

using broker_test::RealBroker;

namespace {

const std::string kTopic = "veltor/866834041644845/data";

class RealBrokerTest : public ::testing::Test {
 protected:
  // The modem's file system holds these files; both clients go to the broker.
  sim::Scenario scenario(const std::string& ca, const std::string& cert, const std::string& key) {
    nlohmann::json patch = {
        {"modem", {{"boot_time", "1500ms"}, {"boot_urcs", false},
                   {"ufs", {{"ca.pem", broker.file(ca)}, {"cc.pem", broker.file(cert)}, {"ck.pem", broker.file(key)}}}}},
        {"mqtt_bridge", {{"address", broker.address()}}}};
    return sim::Scenario::defaults().with(patch.dump());
  }
  sim::Scenario good() { return scenario("good-ca.pem", "good-client.pem", "good-client.key"); }

  // Runs the board until `done` or `limit` of virtual time, the telemetry
  // file kept up to date.
  template <class Done>
  void run(sim::Board& board, sim::TelemetryLog& log, Done done, sim::Nanos limit) {
    sim::Nanos end = board.now() + limit;
    while (!done() && board.now() < end) {
      auto r = board.run_for(100 * sim::kMs);
      ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message;
      log.poll();
    }
  }

  static std::vector<nlohmann::json> lines(const std::ostringstream& text) {
    std::vector<nlohmann::json> out;
    std::istringstream in(text.str());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static size_t count(sim::Board& board, const char* source, const std::string& what) {
    size_t n = 0;
    for (const auto& e : board.log().entries()) n += e.source == source && e.text.find(what) != std::string::npos;
    return n;
  }

  // The subscriber got exactly the telemetry file's messages, byte for byte.
  void expect_same(const std::vector<nlohmann::json>& telemetry) {
    auto got = broker.received(telemetry.size());
    ASSERT_EQ(got.size(), telemetry.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      EXPECT_EQ(got[i].value("topic", ""), kTopic);
      EXPECT_EQ(telemetry[i]["topic"], kTopic);
      EXPECT_EQ(got[i].value("qos", -1), 1);
      EXPECT_EQ(telemetry[i]["qos"], 1);
      EXPECT_EQ(got[i].value("retain", -1), 0);
      EXPECT_EQ(got[i].value("payload", ""), telemetry[i]["payload"].get<std::string>());
    }
  }

  RealBroker broker;
};

TEST_F(RealBrokerTest, EveryDocumentArrivesByteIdenticalOverMutualTls) {
  broker.subscribe();
  sim::Board board(good());
  std::ostringstream text;
  sim::TelemetryLog log(board, text);
  board.power_on();
  run(board, log, [&] { return log.written() >= 4; }, 200 * sim::kSec);
  auto telemetry = lines(text);
  ASSERT_EQ(telemetry.size(), 4u);
  expect_same(telemetry);
  EXPECT_TRUE(broker.log_shows("as WIFI_IOT")) << "the board's client identifier";
  EXPECT_EQ(count(board, "MODEM", "not delivered"), 0u);
}

struct Refusal {
  const char* name;
  const char* ca;
  const char* cert;
  const char* key;
  const char* why;  // in the modem's event: who refused
};

// The board's TLS files do not fit the broker: the open fails with the
// modem's -1, Connect_Server_LTE gives 0 and nothing says connected.
TEST_F(RealBrokerTest, CertificatesTheBrokerRefuses) {
  const Refusal cases[] = {
      {"wrong CA: the modem refuses the broker", "other-ca.pem", "good-client.pem", "good-client.key",
       "server certificate"},
      {"no client certificate", "good-ca.pem", "empty.pem", "empty.pem", "alert handshake failure"},
      {"client certificate of another CA", "good-ca.pem", "other-client.pem", "other-client.key", "unknown ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board(scenario(c.ca, c.cert, c.key));
    uint8_t result = 9;
    auto r = board.call([&] {
      main_function();
      Enable_Power_On_Board();
      lcd_init();
      Start_EG21_module();
      Start_Modem();
      result = Connect_Server_LTE();
    });
    ASSERT_EQ(r.reason, sim::StopReason::Returned) << r.message;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(eg21.MQTT_Server_Connection_Status, 6) << "configured, never opened";
    EXPECT_EQ(count(board, "MODEM", "failed (-1)"), 1u);
    EXPECT_EQ(count(board, "MODEM", c.why), 1u);
    EXPECT_EQ(count(board, "MODEM", "session open"), 0u);
    EXPECT_EQ(board.device<sim::Eg21Modem>()->session(1), sim::Eg21Modem::Session::Closed);
    for (int line : {1, 2}) {
      std::string text = board.device<sim::Hd44780>()->line(line);
      EXPECT_EQ(text.find("onnected"), std::string::npos) << text;
    }
  }
}

// The broker stops while the board runs and starts again: the publishes in
// between fail, the modem reports the closed session, and later documents
// arrive again without a reset of the board.
TEST_F(RealBrokerTest, BrokerStoppedAndStartedAgain) {
  broker.subscribe();
  sim::Board board(good());
  std::ostringstream text;
  sim::TelemetryLog log(board, text);
  board.power_on();
  run(board, log, [&] { return log.written() >= 2; }, 200 * sim::kSec);
  ASSERT_EQ(log.written(), 2u);
  broker.received(2);

  broker.stop();
  uint64_t cycles_before = board.cycles_started();
  run(board, log, [] { return false; }, 60 * sim::kSec);
  EXPECT_EQ(log.written(), 2u) << "nothing delivered while the broker is away";
  EXPECT_GE(board.cycles_started(), cycles_before + 3) << "the cycles went on";
  EXPECT_EQ(count(board, "MODEM", "session lost"), 1u);

  broker.start();
  ASSERT_TRUE(broker.log_shows("as telemetry-check", 2)) << "the subscriber is back";
  run(board, log, [&] { return log.written() >= 4; }, 400 * sim::kSec);
  ASSERT_GE(log.written(), 4u);
  expect_same(lines(text));
  EXPECT_EQ(count(board, "MODEM", "powered, booting"), 1u) << "no reset";
}

// The Wi-Fi module's MQTT client with its stored certificates: the trusted
// client's documents arrive; a client certificate the broker does not trust
// gets no session and no "TO SERVER" on the LCD.
TEST_F(RealBrokerTest, WifiModuleWithItsStoredCertificates) {
  broker.subscribe();
  for (const char* client : {"good", "other"}) {
    SCOPED_TRACE(client);
    bool trusted = std::string(client) == "good";
    nlohmann::json certs = {{"ca", broker.file("good-ca.pem")},
                            {"cert", broker.file(std::string(client) + "-client.pem")},
                            {"key", broker.file(std::string(client) + "-client.key")}};
    sim::Board board(good().with(nlohmann::json{{"wifi", {{"broker", {{"certificates", certs}}}}}}.dump()));
    std::ostringstream text;
    sim::TelemetryLog log(board, text);
    uint8_t connected = 9, published[2] = {9, 9};
    auto r = board.call([&] {
      main_function();
      Enable_Power_On_Board();
      lcd_init();
      HAL_GPIO_WritePin(WIFI_EN_GPIO_Port, WIFI_EN_Pin, GPIO_PIN_SET);
      delayms_delay(2000);
      std::memcpy(eg21.IMEI_Number, "866834041644845", 15);
      Connect_WIFI();
      connected = Connect_WIFI_to_Server();
      for (auto& p : published) p = Publish_Data_Wifi();
    });
    ASSERT_EQ(r.reason, sim::StopReason::Returned) << r.message;
    log.poll();
    EXPECT_EQ(connected, trusted ? 1 : 0);
    EXPECT_EQ(published[0], trusted ? 1 : 0);
    EXPECT_EQ(published[1], trusted ? 1 : 0);
    EXPECT_EQ(board.device<sim::Hd44780>()->line(2).find("TO SERVER") != std::string::npos, trusted);
    auto telemetry = lines(text);
    EXPECT_EQ(telemetry.size(), trusted ? 2u : 0u);
    if (trusted) {
      expect_same(telemetry);
      EXPECT_EQ(telemetry[0]["link"], "wifi");
    } else {
      EXPECT_GE(count(board, "WIFI", "unknown ca"), 1u);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!broker_test::tools_present()) {
    std::fprintf(stderr, "mosquitto, mosquitto_sub or openssl missing: skipped\n");
    return 77;
  }
  return RUN_ALL_TESTS();
}
