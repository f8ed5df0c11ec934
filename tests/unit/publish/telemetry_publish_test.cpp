// The telemetry document and its publish through the modem model's MQTT
// client: member order and conditions, the exact text, the announce line,
// message identifiers, the missing prompt, heap use across cycles, and whole
// board runs checked with a real JSON parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "board/telemetry_log.h"
#include "cJSON.h"
#include "devices/modem/eg21_modem.h"
#include "eg21_functions.h"
#include "eg21_publish.h"
#include "global_functions.h"
#include "unit/board_fixture.h"
#include "unit/json/counting_hooks.h"
#include "variables.h"

namespace {

using json_test::CountingHooks;
using ordered = nlohmann::ordered_json;

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// ---- What a document must hold, taken from the firmware's records ----------

using Value = std::variant<std::string, double>;
using Members = std::vector<std::pair<std::string, Value>>;

std::string field(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

struct Expected {
  std::string device_id, captured;
  Members parameters;
};

// Read at the moment of a publish: the records the document was built from.
Expected expected_from_records() {
  Expected e;
  e.device_id = field(eg21.IMEI_Number, sizeof eg21.IMEI_Number);
  e.captured = std::string(rtc_date) + "," + rtc_time;
  Members& p = e.parameters;
  p.emplace_back("VBAT", double{rtc.Battery_voltage});
  if (eg21.GPS_Start_Status == 1) {
    p.emplace_back("LAT:", field(eg21.Latitude_array, sizeof eg21.Latitude_array));
    p.emplace_back("LONG:", field(eg21.Longitude_array, sizeof eg21.Longitude_array));
  }
  if (BME_ENABLE == 1) {
    p.emplace_back("BME-T", double{SensorBME.Temperature});
    p.emplace_back("BME-H", double{SensorBME.Humidity});
    p.emplace_back("BME-P", double{SensorBME.Pressure});
  }
  if (MLX_ENABLE == 1) {
    p.emplace_back("MLX-T", double{SensorMLX.Object});
    p.emplace_back("MLX-O", double{SensorMLX.Ambient});
  }
  if (TOF_ENABLE == 1) p.emplace_back("TOF", static_cast<double>(tof.distance_value));
  if (ADXL345_ENABLE == 1) {
    p.emplace_back("345-Xg", double{SesnorADXL345.G_X});
    p.emplace_back("345-Yg", double{SesnorADXL345.G_Y});
    p.emplace_back("345-Zg", double{SesnorADXL345.G_Z});
  }
  if (ADXL375_ENABLE == 1) {
    p.emplace_back("375-Xg", double{SensorADXL375.G_X});
    p.emplace_back("375-Yg", double{SensorADXL375.G_Y});
    p.emplace_back("375-Zg", double{SensorADXL375.G_Z});
  }
  if (DS18B20_ENABLE == 1) p.emplace_back("DS18B20", double{SensorDS18b20.Temperature});
  if (ALS_ENABLE == 1) {
    p.emplace_back("ALS", static_cast<double>(SensorALS.als));
    p.emplace_back("WHITE", static_cast<double>(SensorALS.white));
  }
  return e;
}

// Parses `payload` and compares it member by member, in order; numbers within
// the writer's four significant digits, NaN as null.
void expect_document(const std::string& payload, const Expected& e) {
  ASSERT_TRUE(ordered::accept(payload)) << payload;
  ordered doc = ordered::parse(payload);
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> top;
  for (auto& [k, v] : doc.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"Device-ID", "CapturedTime", "Parameters"}));
  EXPECT_EQ(doc.value("Device-ID", ""), e.device_id);
  EXPECT_EQ(doc.value("CapturedTime", ""), e.captured);
  const ordered& p = doc["Parameters"];
  ASSERT_TRUE(p.is_object()) << payload;
  ASSERT_EQ(p.size(), e.parameters.size()) << payload;
  size_t i = 0;
  for (auto& [key, got] : p.items()) {
    const auto& [want_key, want] = e.parameters[i++];
    EXPECT_EQ(key, want_key) << payload;
    if (auto* s = std::get_if<std::string>(&want)) {
      EXPECT_EQ(got, *s) << key;
    } else {
      double d = std::get<double>(want);
      if (std::isnan(d)) {
        EXPECT_TRUE(got.is_null()) << key;
      } else {
        ASSERT_TRUE(got.is_number()) << key << " in " << payload;
        EXPECT_NEAR(got.get<double>(), d, std::fabs(d) * 5e-4) << key;
      }
    }
  }
}

std::vector<std::string> parameter_keys(const std::string& text) {
  std::vector<std::string> keys;
  ordered doc = ordered::parse(text);
  for (auto& [k, v] : doc["Parameters"].items()) keys.push_back(k);
  return keys;
}

void set_readings() {
  memcpy(eg21.IMEI_Number, "866834041644845", 15);
  strcpy(rtc_date, "05-11-2024");
  strcpy(rtc_time, "09:15:30");
  rtc.Battery_voltage = 3.7f;
  SensorBME = {1, 25.0f, 101.325f, kNaNf};
  SensorMLX.Object = 25.37f;
  SensorMLX.Ambient = -3.5f;
  tof.distance_value = 612;
  SesnorADXL345.G_X = 0.01f, SesnorADXL345.G_Y = -0.02f, SesnorADXL345.G_Z = 1.0f;
  SensorADXL375.G_X = 12.5f, SensorADXL375.G_Y = -0.8f, SensorADXL375.G_Z = 199.9f;
  SensorDS18b20.Temperature = 22.5625f;
  SensorALS.als = 1830;
  SensorALS.white = 65535;
}

std::string print_document() {
  cJSON* doc = Create_Telemetry_Document();
  if (!doc) return "<no document>";
  char* text = cJSON_Print(doc);
  std::string s = text ? text : "<no text>";
  global_hooks.deallocate(text);
  cJSON_Delete(doc);
  return s;
}

// ---- The document ------------------------------------------------------------

struct MemberCase {
  const char* name;
  bool all_sensors;
  bool gps;
  std::vector<std::string> keys;
};
void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.name; }

class DocumentMembers : public ::testing::TestWithParam<MemberCase> {};

TEST_P(DocumentMembers, FollowTheEnableFlagsInOrder) {
  const MemberCase& c = GetParam();
  sim::Board board;
  std::string text;
  Expected want;
  ASSERT_TRUE(test::runs(board, [&] {
    set_readings();
    if (c.all_sensors) ADXL345_ENABLE = ADXL375_ENABLE = 1;
    if (c.keys.size() == 1) ALS_ENABLE = BME_ENABLE = DS18B20_ENABLE = MLX_ENABLE = TOF_ENABLE = 0;
    eg21.GPS_Start_Status = c.gps;
    memcpy(eg21.Latitude_array, "5207.4070,N,123", 15);
    memcpy(eg21.Longitude_array, "01332.5926,E", 13);
    text = print_document();
    want = expected_from_records();
  }));
  EXPECT_EQ(parameter_keys(text), c.keys);
  expect_document(text, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentMembers,
    ::testing::Values(
        MemberCase{"default_flags_no_position", false, false,
                   {"VBAT", "BME-T", "BME-H", "BME-P", "MLX-T", "MLX-O", "TOF", "DS18B20", "ALS", "WHITE"}},
        MemberCase{"everything",
                   true,
                   true,
                   {"VBAT", "LAT:", "LONG:", "BME-T", "BME-H", "BME-P", "MLX-T", "MLX-O", "TOF", "345-Xg", "345-Yg",
                    "345-Zg", "375-Xg", "375-Yg", "375-Zg", "DS18B20", "ALS", "WHITE"}},
        MemberCase{"sensors_off", false, false, {"VBAT"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Document, ExactText) {
  sim::Board board;
  std::string text;
  ASSERT_TRUE(test::runs(board, [&] {
    set_readings();
    eg21.GPS_Start_Status = 1;
    // Fifteen characters with no terminator, as the position reader leaves them.
    memcpy(eg21.Latitude_array, "5207.4070,N,123", 15);
    memcpy(eg21.Longitude_array, "01332.5926,E\0\0", 15);
    text = print_document();
  }));
  EXPECT_EQ(text,
            "{\n"
            "\t\"Device-ID\":\t\"866834041644845\",\n"
            "\t\"CapturedTime\":\t\"05-11-2024,09:15:30\",\n"
            "\t\"Parameters\":\t{\n"
            "\t\t\"VBAT\":\t3.7,\n"
            "\t\t\"LAT:\":\t\"5207.4070,N,123\",\n"
            "\t\t\"LONG:\":\t\"01332.5926,E\",\n"
            "\t\t\"BME-T\":\t25,\n"
            "\t\t\"BME-H\":\tnull,\n"
            "\t\t\"BME-P\":\t101.3,\n"
            "\t\t\"MLX-T\":\t25.37,\n"
            "\t\t\"MLX-O\":\t-3.5,\n"
            "\t\t\"TOF\":\t612,\n"
            "\t\t\"DS18B20\":\t22.56,\n"
            "\t\t\"ALS\":\t1830,\n"
            "\t\t\"WHITE\":\t65535\n"
            "\t}\n"
            "}");
}

// Every allocation the document and its text need, refused in turn: no
// document (never a partial one) and nothing left on the heap.
TEST(Document, RefusedAllocationGivesNoDocument) {
  sim::Board board;
  ASSERT_TRUE(test::runs(board, [&] {
    set_readings();
    eg21.GPS_Start_Status = 1;
    long total;
    {
      CountingHooks probe;
      ASSERT_NE(print_document(), "<no document>");
      total = probe.requests();
    }
    for (long k = 0; k < total; ++k) {
      CountingHooks hooks;
      hooks.fail_request(k);
      cJSON* doc = Create_Telemetry_Document();
      char* text = doc ? cJSON_Print(doc) : nullptr;
      if (text) expect_document(text, expected_from_records());
      global_hooks.deallocate(text);
      cJSON_Delete(doc);
      EXPECT_EQ(hooks.bytes_held(), 0u) << "refused request " << k;
    }
  }));
}

// The heap one publish takes on the chip, which the image's RAM budget
// counts: the most the document and its text hold at once at the chip's
// sizes. The writer frees nothing until the text is printed, so nothing freed
// can leave a hole below that. The recorded figure must cover the longest
// document and stay close to it.
TEST(Document, HeapOfTheLongestDocumentIsTheRecordedFigure) {
  sim::Board board;
  size_t total = 0, length = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    set_readings();
    ALS_ENABLE = BME_ENABLE = DS18B20_ENABLE = MLX_ENABLE = TOF_ENABLE = ADXL345_ENABLE = ADXL375_ENABLE = 1;
    eg21.GPS_Start_Status = 1;
    memcpy(eg21.Latitude_array, "5207.4070,N,123", 15);
    memcpy(eg21.Longitude_array, "01332.5926,E,12", 15);
    // Every number in its longest text ("-1.235e+04").
    for (float* f : {&rtc.Battery_voltage, &SensorBME.Temperature, &SensorBME.Humidity, &SensorBME.Pressure,
                     &SensorMLX.Object, &SensorMLX.Ambient, &SesnorADXL345.G_X, &SesnorADXL345.G_Y,
                     &SesnorADXL345.G_Z, &SensorADXL375.G_X, &SensorADXL375.G_Y, &SensorADXL375.G_Z,
                     &SensorDS18b20.Temperature})
      *f = -12345.6f;
    tof.distance_value = 65535;
    SensorALS.als = SensorALS.white = 65535;
    json_test::CountingHooks meter;
    length = print_document().size();
    total = meter.chip_peak();
  }));
  EXPECT_GT(length, 500u);
  EXPECT_LE(total, static_cast<size_t>(FIRMWARE_HEAP_PEAK_BYTES)) << "measured " << total;
  EXPECT_GE(total, static_cast<size_t>(FIRMWARE_HEAP_PEAK_BYTES) * 9 / 10)
      << "the recorded heap figure is out of date: measured " << total;
}

// ---- Publishing through the modem ---------------------------------------------

std::string announce_line(uint16_t id, size_t length, const std::string& imei) {
  char head[64];
  snprintf(head, sizeof head, "AT+QMTPUBEX=1,%5u,1,0,\"veltor/", id);
  char tail[16];
  snprintf(tail, sizeof tail, "/data\",%4zu", length);
  return head + imei + tail;
}

// What went to the modem from the announce line on (the position query
// comes first when the GNSS engine runs).
std::string from_announce(const std::string& sent) {
  size_t at = sent.find("AT+QMTPUBEX");
  return at == std::string::npos ? std::string() : sent.substr(at);
}

class ModemPublish : public ::testing::Test {
 protected:
  // A board with its modem started and the MQTT session connected.
  void start(const std::string& scenario_patch = "{}") {
    board_.emplace(sim::Scenario::defaults().with(scenario_patch));
    modem_ = board_->device<sim::Eg21Modem>();
    ASSERT_NE(modem_, nullptr);
    test::keep_histories(*board_);
    ASSERT_TRUE(test::runs(*board_, [] {
      main_function();
      Enable_Power_On_Board();
      Start_EG21_module();
      Start_Modem();
      Start_GPS();
      Connect_Server_LTE();
    }));
    ASSERT_EQ(eg21.MQTT_Server_Connection_Status, 9);
    board_->mcu().adc.set_input(0, 1.3);
  }
  const std::vector<sim::PublishRecord>& published() { return modem_->in_process_broker()->published(); }
  static std::string imei() { return "866834041644845"; }

  std::optional<sim::Board> board_;
  sim::Eg21Modem* modem_ = nullptr;
};

TEST_F(ModemPublish, AnnouncesAndSendsTheDocument) {
  start();
  uint8_t status = 9;
  Expected want;
  std::string text;
  size_t sent_before = 0;
  ASSERT_TRUE(test::runs(*board_, [&] {
    set_readings();
    sent_before = modem_->received().size();
    status = Publish_Data_LTE();
    want = expected_from_records();
    text = print_document();
  }));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(eg21.data_received, 0);
  ASSERT_EQ(published().size(), 1u);
  const sim::PublishRecord& m = published()[0];
  EXPECT_EQ(m.topic, "veltor/" + imei() + "/data");
  EXPECT_EQ(m.topic.size(), 27u);
  EXPECT_EQ(m.qos, 1);
  EXPECT_FALSE(m.retain);
  EXPECT_EQ(m.msgid, 1);
  EXPECT_EQ(m.payload, text);
  EXPECT_EQ(test_cnt, text.size());
  expect_document(m.payload, want);
  // VBAT came from the ADC: 1.3 V on PA0 is code 1613, 1613 * 8.4 / 3200 V.
  EXPECT_NEAR(rtc.Battery_voltage, 1613 * 8.4 / 3200, 1e-4);

  // On the line: the announce line with its padded fields, then exactly the document.
  std::string line = announce_line(1, text.size(), imei());
  EXPECT_EQ(from_announce(modem_->received().substr(sent_before)), line + "\r\n" + text);
}

TEST_F(ModemPublish, MessageIdentifiersWrapToOne) {
  start();
  ASSERT_TRUE(test::runs(*board_, [&] {
    for (int i = 0; i < 2; ++i) Publish_Data_LTE();
    eg21.Token_ID_Mqtt = 65533;
    for (int i = 0; i < 4; ++i) Publish_Data_LTE();
  }));
  std::vector<uint16_t> ids;
  for (auto& m : published()) ids.push_back(m.msgid);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 65534, 65535, 1, 2}));
  bool wide_id_seen = false;
  for (auto& l : modem_->command_lines()) wide_id_seen |= l.rfind("AT+QMTPUBEX=1,65535,1,0,", 0) == 0;
  EXPECT_TRUE(wide_id_seen);
}

// The modem refuses the announce line (no prompt): nothing after the announce
// line goes out, the publish reports 0, and the document is released.
TEST_F(ModemPublish, NoPromptSendsNoPayload) {
  start(R"({"modem":{"faults":{"error":[{"command":"AT+QMTPUBEX","times":1}]}}})");
  uint8_t first = 9, second = 9;
  size_t before = 0, after_first = 0, first_length = 0;
  ASSERT_TRUE(test::runs(*board_, [&] {
    CountingHooks hooks;
    before = modem_->received().size();
    first = Publish_Data_LTE();
    first_length = test_cnt;
    after_first = modem_->received().size();
    EXPECT_EQ(hooks.bytes_held(), 0u);
    second = Publish_Data_LTE();
    EXPECT_EQ(hooks.bytes_held(), 0u);
  }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  std::string sent = modem_->received().substr(before, after_first - before);
  EXPECT_EQ(from_announce(sent), announce_line(1, first_length, imei()) + "\r\n");
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].msgid, 2);  // the next cycle's new identifier
}

// A prompt that comes after the firmware's 600 ms look: the modem then takes
// the announced count of bytes, whatever they are. Every message it publishes
// must be a whole document, never the next cycles' command lines, and the
// cycles after it publish as usual.
struct LatePromptCase {
  const char* name;
  const char* latency;
  bool payload_before_prompt;  // the firmware stopped waiting before it came
};

void PrintTo(const LatePromptCase& c, std::ostream* os) { *os << c.name; }

class LatePrompt : public ModemPublish, public ::testing::WithParamInterface<LatePromptCase> {};

TEST_P(LatePrompt, NextCommandsAreNeverPublished) {
  const LatePromptCase& c = GetParam();
  start(std::string(R"({"modem":{"faults":{"delay":[{"command":"AT+QMTPUBEX","times":1,"latency":")") + c.latency +
        "\"}]}}}");
  std::vector<uint8_t> results;
  auto r = board_->call([&] {
    set_readings();
    eg21.GPS_Start_Status = 1;  // the position query is the next cycle's first command
    for (int cycle = 0; cycle < 3; ++cycle) {
      results.push_back(Publish_Data_LTE());
      Delayms(500);
    }
  });
  ASSERT_EQ(r.reason, sim::StopReason::Returned) << r.message;
  ASSERT_EQ(published().size(), 3u);
  for (const auto& m : published()) {
    EXPECT_TRUE(ordered::accept(m.payload)) << m.payload;
    EXPECT_EQ(m.payload.find("AT+"), std::string::npos) << m.payload;
  }
  EXPECT_EQ(published()[1].msgid, 2);
  EXPECT_EQ(published()[2].msgid, 3);
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(results[2], 1);
  bool early = false;
  for (const auto& v : modem_->violations()) early |= v.what.find("before the '>' prompt") != std::string::npos;
  EXPECT_EQ(early, c.payload_before_prompt);
}

INSTANTIATE_TEST_SUITE_P(Cases, LatePrompt,
                         ::testing::Values(LatePromptCase{"within_the_wait", "900ms", false},
                                           LatePromptCase{"after_the_wait", "4s", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session was closed: the modem refuses the announce line at once.
TEST_F(ModemPublish, SessionDownGivesZero) {
  start();
  uint8_t status = 9;
  size_t before = 0;
  ASSERT_TRUE(test::runs(*board_, [&] {
    eg21_write_text("AT+QMTDISC=1\r\n", 10);
    delayms_delay(500);
    before = modem_->received().size();
    status = Publish_Data_LTE();
  }));
  EXPECT_EQ(modem_->session(1), sim::Eg21Modem::Session::Closed);
  EXPECT_EQ(status, 0);
  std::string sent = from_announce(modem_->received().substr(before));
  EXPECT_EQ(sent, announce_line(1, test_cnt, imei()) + "\r\n");
  EXPECT_TRUE(published().empty());
}

// Heap exhausted: that cycle writes nothing to the modem and reports 0.
TEST_F(ModemPublish, RefusedAllocationWritesNothing) {
  start();
  std::vector<uint8_t> results;
  std::vector<size_t> written;
  ASSERT_TRUE(test::runs(*board_, [&] {
    long document_requests;
    {
      CountingHooks probe;
      cJSON_Delete(Create_Telemetry_Document());
      document_requests = probe.requests();
    }
    // The root, a member, the print buffer and its first growth.
    for (long k : {0L, 5L, document_requests, document_requests + 1}) {
      CountingHooks hooks;
      hooks.fail_request(k);
      size_t before = modem_->received().size();
      results.push_back(Publish_Data_LTE());
      written.push_back(from_announce(modem_->received().substr(before)).size());
      EXPECT_EQ(hooks.bytes_held(), 0u) << k;
    }
    results.push_back(Publish_Data_LTE());
  }));
  EXPECT_EQ(results, (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(written, (std::vector<size_t>{0, 0, 0, 0}));
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0].msgid, 5);  // each skipped cycle still took its identifier
}

// Bytes held by the writer return to their level after every cycle, also
// when the prompt never comes.
TEST_F(ModemPublish, HeapReturnsToItsLevelEveryCycle) {
  start(R"({"modem":{"faults":{"error":[{"command":"AT+QMTPUBEX","times":12}]}}})");
  std::vector<size_t> held_after;
  std::vector<uint8_t> results;
  long requests = 0;
  ASSERT_TRUE(test::runs(*board_, [&] {
    CountingHooks hooks;
    // Something else on the heap, as a baseline the publish must not disturb.
    char* other = static_cast<char*>(global_hooks.allocate(100));
    for (int cycle = 0; cycle < 30; ++cycle) {
      results.push_back(Publish_Data_LTE());
      held_after.push_back(hooks.bytes_held());
      Delayms(500);
    }
    global_hooks.deallocate(other);
    requests = hooks.requests();
  }));
  EXPECT_GT(requests, 30L * 20);  // the publishes did allocate
  for (size_t i = 0; i < held_after.size(); ++i) EXPECT_EQ(held_after[i], 100u) << "cycle " << i;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], 0) << i;
  for (int i = 12; i < 30; ++i) EXPECT_EQ(results[i], 1) << i;
  EXPECT_EQ(published().size(), 18u);
}

// A board destroyed in the middle of a publish (a run stopped by a signal, a
// test ending) abandons the firmware with the document's text held: the
// board's heap frees it, so the allocator the board found holds nothing after.
TEST_F(ModemPublish, BoardGoneMidPublishLeavesNothingHeld) {
  CountingHooks below;  // in place before the board: the board's heap forwards to it
  start();
  auto announced = [&] {
    for (const auto& l : modem_->command_lines())
      if (l.rfind("AT+QMTPUBEX", 0) == 0) return true;
    return false;
  };
  board_->call([] { Publish_Data_LTE(); }, 0);
  for (int ms = 0; ms < 5000 && !announced(); ++ms) board_->run_for(sim::kMs);
  ASSERT_TRUE(announced());
  EXPECT_GT(below.blocks_held(), 0u);  // the text waits for the prompt
  board_.reset();
  EXPECT_EQ(below.blocks_held(), 0u);
  EXPECT_EQ(below.foreign_frees(), 0);
}

// The shock-data announce: current identifier (not advanced), its own topic
// and 5120 bytes, more than the modem takes in one message, so no prompt.
TEST_F(ModemPublish, ShockDataAnnounceOnly) {
  start();
  size_t before = 0;
  ASSERT_TRUE(test::runs(*board_, [&] {
    eg21.Token_ID_Mqtt = 42;
    before = modem_->received().size();
    Publish_Shock_Data_to_server();
  }));
  EXPECT_EQ(eg21.Token_ID_Mqtt, 42);
  EXPECT_EQ(modem_->received().substr(before),
            "AT+QMTPUBEX=1,   42,1,0,\"device/" + imei() + "/data_IOT\",5120\r\n");
  EXPECT_TRUE(published().empty());
}

// ---- Whole board runs -----------------------------------------------------------

// Runs the firmware from reset and checks every published document against
// the records at the moment it went out; the records stay unchanged for the
// 600 ms pause that follows the payload.
TEST(BoardRun, EveryPublishedDocumentMatchesItsRecords) {
  sim::Board board;
  test::keep_histories(board);
  board.mcu().adc.set_input(0, 1.9);
  std::ostringstream jsonl;
  sim::TelemetryLog telemetry(board, jsonl);
  board.power_on();
  auto* modem = board.device<sim::Eg21Modem>();
  ASSERT_NE(modem, nullptr);
  const auto& published = modem->in_process_broker()->published();

  std::vector<Expected> expected;
  while (board.cycles_started() < 6 && board.now() < 180 * sim::kSec) {
    auto r = board.run_for(100 * sim::kMs);
    ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message;
    while (expected.size() < published.size()) expected.push_back(expected_from_records());
    telemetry.poll();
  }
  ASSERT_GE(published.size(), 4u);
  for (size_t i = 0; i < published.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const auto& m = published[i];
    EXPECT_EQ(m.msgid, i + 1);
    EXPECT_EQ(m.topic, "veltor/866834041644845/data");
    EXPECT_EQ(m.qos, 1);
    EXPECT_FALSE(m.retain);
    expect_document(m.payload, expected[i]);
  }

  // The JSON-lines record holds the same messages, payloads exact.
  std::istringstream lines(jsonl.str());
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(ordered::accept(line)) << line;
    ordered j = ordered::parse(line);
    ASSERT_LT(n, published.size());
    EXPECT_EQ(j["link"], "lte");
    EXPECT_EQ(j["topic"], published[n].topic);
    EXPECT_EQ(j["qos"], 1);
    EXPECT_EQ(j["retain"], false);
    EXPECT_EQ(j["payload"], published[n].payload);
    EXPECT_NEAR(j["t"].get<double>(), published[n].time / 1e9, 1e-9);
    ++n;
  }
  EXPECT_EQ(n, published.size());
}

// ---- Battery measurement ------------------------------------------------------------

TEST(Battery, AverageOfEightConversionsScaledToVolts) {
  struct {
    double pa0;
    float volts;
  } cases[] = {
      {0.0, 0.0f},
      {3200 * 3.3 / 4095, 8.4f},  // code 3200
      {1.3, 1613 * 8.4f / 3200},  // code 1613
      {3300 * 3.3 / 4095, 8.6625f},
      {3.3, 8.6625f},  // codes above 3300 count as 3300
  };
  for (auto& c : cases) {
    sim::Board board;
    board.mcu().adc.set_input(0, c.pa0);
    ASSERT_TRUE(test::runs(board, [] {
      main_function();
      Read_Adc_and_update_Battery_Status();
    }));
    EXPECT_NEAR(rtc.Battery_voltage, c.volts, 2e-3) << c.pa0;
  }
}

}  // namespace
