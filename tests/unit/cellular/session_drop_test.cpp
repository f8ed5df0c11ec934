// Sessions that end at the broker's side: the modem's report, the closed
// client, and publishing into it.
#include <string>

#include "modem_bench.h"

using cellular_test::ModemBench;
using cellular_test::text_of;

namespace {

#define kQuickTimes R"({"open_time":"50ms","connack_time":"50ms"})"
constexpr const char* kQuick = R"({"modem":{"broker":)" kQuickTimes "}}";

std::string buffer() { return text_of(eg21.Receive_data_array, eg21.receive_array_position_counter); }

// Open and connect client 1 without the firmware's long pauses.
void open_session() {
  Init_Modem_for_mqtt_Connection();
  connect_to_mqtt_server(1);
  HAL_Delay(300);
}

// Announces and sends a 4-byte message on `topic`; the replies stay in the buffer.
void publish_raw(const std::string& topic) {
  Clear_all_eg21_data();
  std::string line = "AT+QMTPUBEX=1,3,1,0,\"" + topic + "\",4\r\n";
  eg21_write(reinterpret_cast<const uint8_t*>(line.data()), line.size(), 30);
  HAL_Delay(100);
  eg21_write_text("abcd", 10);
  HAL_Delay(1500);
}

struct DropCase {
  const char* name;
  const char* patch;      // how the session ends, 30 s into the test
  const char* report;     // what the modem says
};

TEST(SessionDrop, ReportedClosedAndPublishRefused) {
  const DropCase cases[] = {
      {"broker closes the connection", R"({"modem":{"broker":)" kQuickTimes R"(,"faults":{"disconnect_at":"30s"}}})",
       "+QMTSTAT: 1,1"},
      {"injected session report",
       R"({"modem":{"broker":)" kQuickTimes R"(,"faults":{"urc":[{"at":"30s","text":"+QMTSTAT: 1,5"}]}}})",
       "+QMTSTAT: 1,5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModemBench with(c.patch);
    std::string after_drop, after_publish;
    with.run([&] {
      open_session();
      ASSERT_EQ(eg21.MQTT_Server_Connection_Status, 9);
      Clear_all_eg21_data();
      while (HAL_GetTick() < 32000) HAL_Delay(100);
      after_drop = buffer();
      publish_raw("t/x");
      after_publish = buffer();
    });
    EXPECT_NE(after_drop.find(c.report), std::string::npos) << after_drop;
    EXPECT_EQ(with.modem().session(1), sim::Eg21Modem::Session::Closed);
    EXPECT_NE(after_publish.find("ERROR"), std::string::npos) << after_publish;
    EXPECT_EQ(after_publish.find('>'), std::string::npos) << "no prompt into a closed client";
    EXPECT_TRUE(with.modem().in_process_broker()->published().empty());
  }
}

// While the broker stays away, opens fail with the manual's -1; once it is
// back the same client opens and connects again.
TEST(SessionDrop, OpenFailsUntilTheBrokerIsBack) {
  ModemBench bench(R"({"modem":{"broker":{"open_time":"50ms","connack_time":"50ms","open_failure_time":"100ms"},)"
                   R"("faults":{"disconnect_at":"30s","disconnect_for":"20s"}}})");
  std::string during;
  uint8_t during_status = 0, after_status = 0;
  bench.run([&] {
    open_session();
    while (HAL_GetTick() < 35000) HAL_Delay(100);
    open_session();
    during = buffer();
    during_status = eg21.MQTT_Server_Connection_Status;
    while (HAL_GetTick() < 55000) HAL_Delay(100);
    open_session();
    after_status = eg21.MQTT_Server_Connection_Status;
  });
  EXPECT_NE(during.find("+QMTOPEN: 1,-1"), std::string::npos) << during;
  EXPECT_EQ(during_status, 6);
  EXPECT_EQ(after_status, 9);
  EXPECT_EQ(bench.modem().session(1), sim::Eg21Modem::Session::Connected);
}

// A topic with NUL bytes (an IMEI never read) breaks the protocol: the broker
// hangs up, the publish fails and the session is reported closed.
TEST(SessionDrop, TopicWithNulBytesEndsTheSession) {
  ModemBench bench(kQuick);
  std::string replies;
  bench.run([&] {
    open_session();
    publish_raw(std::string("veltor/\0\0\0/data", 16));
    replies = buffer();
  });
  EXPECT_NE(replies.find("+QMTPUBEX: 1,3,2"), std::string::npos) << replies;
  EXPECT_NE(replies.find("+QMTSTAT: 1,1"), std::string::npos) << replies;
  EXPECT_EQ(bench.modem().session(1), sim::Eg21Modem::Session::Closed);
  EXPECT_TRUE(bench.modem().in_process_broker()->published().empty());
}

}  // namespace
