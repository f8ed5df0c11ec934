// The whole path of each I2C sensor: the scenario's physical value, the
// chip's registers, the shared record, the CSV column on a real FAT image
// and the telemetry member; with the start-up's detection messages.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Board_Functions.h"
#include "VL53L0X.h"
#include "adxl375.h"
#include "eg21_publish.h"
#include "localvariables.h"
#include "unit/board_fixture.h"
#include "unit/sensors/sensor_bench.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

using storage_test::mtools_read;
using storage_test::ScratchDir;
using storage_test::with_card;

namespace {

struct Outcome {
  std::map<std::string, std::string> csv;  // sensor column -> field text
  nlohmann::json telemetry;                // "Parameters"
  std::vector<sim::EventLog::Entry> lcd;   // settled screens
  std::string violations;
};

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') out.emplace_back();
    else if (c != '\r' && c != '\n') out.back() += c;
  }
  return out;
}

// Runs the start with every I2C sensor enabled, then one cycle's reads,
// log append and document.
Outcome start_and_log(const std::string& sensors_patch) {
  ScratchDir dir;
  std::string img = dir.file("card.img");
  Outcome out;
  std::string document;
  {
    sim::Board board(with_card(img).with(sensors_patch));
    EXPECT_TRUE(test::runs(board, [&] {
      ADXL345_ENABLE = ADXL375_ENABLE = 1;
      Veltor_Start();
      HAL_Delay(300);
      TOF_Distance = ReadTOF();
      ReadADXL375();
      ReadALS();
      UpdateSDcard();
      cJSON* doc = Create_Telemetry_Document();
      char* text = doc ? cJSON_Print(doc) : nullptr;
      if (text) document = text;
      global_hooks.deallocate(text);
      cJSON_Delete(doc);
    }));
    for (const auto& e : board.log().entries())
      if (e.source == "LCD") out.lcd.push_back(e);
    for (const auto& d : board.devices()) out.violations += sensors_test::violations_of(*d);
  }
  std::string csv = mtools_read(img, "TData.csv").output;
  auto header_end = csv.find("\r\n");
  EXPECT_NE(header_end, std::string::npos) << csv;
  if (header_end == std::string::npos) return out;
  auto names = split(csv.substr(0, header_end));
  names.pop_back();  // the header ends with a comma
  auto fields = split(csv.substr(header_end + 2));
  // Without a position LAT and LONG are blanks: still a field for every column.
  EXPECT_EQ(fields.size(), names.size()) << csv;
  for (std::size_t i = 0; i < fields.size() && i < names.size(); ++i) out.csv[names[i]] = fields[i];
  out.telemetry = nlohmann::json::parse(document, nullptr, false)["Parameters"];
  return out;
}

// A CSV field holds the value up to the decimals its five bytes leave room for.
double csv_step(const std::string& field) {
  auto dot = field.find('.');
  if (dot == std::string::npos) return 1.0;
  return std::pow(10.0, -static_cast<double>(field.size() - dot - 1));
}

struct RoundTrip {
  const char* name;
  const char* patch;
  double g[3];      // expected acceleration, after clamping at full scale
  double lux;       // expected light
  uint16_t mm;      // expected distance record
  const char* tof_csv, *als_csv, *white_csv;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class SensorRecord : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SensorRecord, ScenarioValueReachesTheLogAndTheTelemetry) {
  const RoundTrip& c = GetParam();
  Outcome o = start_and_log(c.patch);
  EXPECT_EQ(o.violations, "");
  const char* axes[] = {"375-Xg", "375-Yg", "375-Zg"};
  for (int i = 0; i < 3; ++i) {
    const std::string& field = o.csv[axes[i]];
    ASSERT_FALSE(field.empty()) << axes[i];
    EXPECT_EQ(field.size(), 5u) << axes[i];
    // One count is 49 mg.
    EXPECT_NEAR(std::stod(field), c.g[i], 0.0245 + csv_step(field)) << axes[i] << " CSV " << field;
    EXPECT_NEAR(o.telemetry[axes[i]].get<double>(), c.g[i], 0.0245 + 0.05) << axes[i];
    EXPECT_EQ(o.csv[std::string("345") + (axes[i] + 3)], " 0.00") << "the ADXL345 is never read";
  }
  double counts = std::min(65535.0, std::floor(c.lux / 0.0576));
  double white = std::min(65535.0, std::floor(c.lux / 0.0576 * 1.3));
  EXPECT_EQ(o.telemetry["ALS"].get<double>(), counts);
  EXPECT_EQ(o.telemetry["WHITE"].get<double>(), white);
  EXPECT_EQ(o.telemetry["TOF"].get<int>(), c.mm);
  EXPECT_EQ(o.csv["TOF"], c.tof_csv);
  EXPECT_EQ(o.csv["ALS"], c.als_csv);
  EXPECT_EQ(o.csv["WHITE"], c.white_csv);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, SensorRecord,
    ::testing::Values(
        RoundTrip{"typical", R"({"adxl375":{"g":[0.05,-0.1,1.0]},"veml6030":{"lux":320},"vl53l0x":{"mm":412}})",
                  {0.05, -0.1, 1.0}, 320, 412, " 412", "5555", "7222"},
        RoundTrip{"negative_and_full_scale",
                  R"({"adxl375":{"g":[-3.5,-250,200]},"veml6030":{"lux":10000},"vl53l0x":{"mm":"none"}})",
                  {-3.5, -200.704, 200.0}, 10000, 8190, "8190", "9999", "9999"},
        RoundTrip{"dark_and_near", R"({"adxl375":{"g":[0,0,-1]},"veml6030":{"lux":0},"vl53l0x":{"mm":30}})",
                  {0, 0, -1}, 0, 30, "  30", "   0", "   0"}),
    [](const auto& info) { return std::string(info.param.name); });

const sim::EventLog::Entry* screen(const Outcome& o, const std::string& line2) {
  for (const auto& e : o.lcd)
    if (e.text.find("2:\"" + line2) != std::string::npos) return &e;
  return nullptr;
}

TEST(SensorStart, DetectionMessagesWithTheirWaits) {
  Outcome o = start_and_log("{}");
  const auto* als = screen(o, "ALS Detected..");
  const auto* tof_msg = screen(o, "TOF Detected..");
  const auto* a345 = screen(o, "345 Detected..");
  const auto* a375 = screen(o, "375 Detected..");
  const auto* sd = screen(o, "SD Card OK");
  ASSERT_TRUE(als && tof_msg && a345 && a375 && sd);
  auto gap = [](const sim::EventLog::Entry* a, const sim::EventLog::Entry* b) {
    return static_cast<double>(b->time - a->time) / 1e9;
  };
  // 2000 ms after each message; the distance sensor's step holds its own
  // 2000 ms boot wait, the ADXL375's 500 ms.
  const sim::EventLog::Entry* before_tof = als;
  for (const auto& e : o.lcd)
    if (e.time < tof_msg->time) before_tof = &e;
  EXPECT_LT(als->time, tof_msg->time);
  EXPECT_NEAR(gap(before_tof, tof_msg), 4.0, 0.1);
  EXPECT_NEAR(gap(tof_msg, a345), 2.0, 0.05);
  EXPECT_NEAR(gap(a345, a375), 2.5, 0.05);
  EXPECT_NEAR(gap(a375, sd), 2.0, 0.05);
}

TEST(SensorStart, AbsentChipsAreReportedAndTheCycleGoesOn) {
  Outcome o = start_and_log(
      R"({"adxl375":{"present":false},"adxl345":{"present":false},"veml6030":{"present":false},)"
      R"("vl53l0x":{"present":false}})");
  for (const char* m : {"ALS not Detected", "TOF not Detected", "345 not Detected", "375 not Detected"})
    EXPECT_NE(screen(o, m), nullptr) << m;
  EXPECT_EQ(veml_def.ID, 0);
  EXPECT_EQ(tof.Init_status, 0);
  EXPECT_EQ(SensorADXL375.chip_present, 0);
  EXPECT_EQ(SesnorADXL345.chip_present, 0);
  EXPECT_EQ(o.telemetry["TOF"].get<int>(), 65535) << "the full value in the telemetry";
  EXPECT_EQ(o.csv["TOF"], "9999") << "saturated in its four bytes";
  EXPECT_EQ(o.csv["ALS"], "   0");
  EXPECT_EQ(o.csv["375-Xg"], " 0.00");
}

}  // namespace

namespace {

// After a wake-up the same steps run without messages and with 200 ms waits
// (the distance sensor keeps its 2000 ms boot wait).
TEST(SensorStart, ReinitRepeatsTheStepsSilently) {
  auto reinit = [](uint8_t enabled, bool& silent) {
    sim::Board board;
    sim::Nanos took = 0;
    EXPECT_TRUE(test::runs(board, [&] {
      ALS_ENABLE = TOF_ENABLE = ADXL345_ENABLE = ADXL375_ENABLE = enabled;
      main_function();
      std::size_t screens = board.log().texts("LCD").size();
      sim::Nanos t0 = board.now();
      Veltor_Reinit();
      took = board.now() - t0;
      silent = board.log().texts("LCD").size() == screens;
    }));
    return took;
  };
  bool silent_off = false, silent_on = false;
  sim::Nanos without = reinit(0, silent_off);
  EXPECT_EQ(veml_def.ID, 0);
  sim::Nanos with = reinit(1, silent_on);
  EXPECT_TRUE(silent_off);
  EXPECT_TRUE(silent_on);
  EXPECT_EQ(veml_def.ID, 1);
  EXPECT_EQ(tof.Init_status, 1);
  EXPECT_EQ(SesnorADXL345.chip_present, 1);
  EXPECT_EQ(SensorADXL375.chip_present, 1);
  // Four 200 ms waits and the 2000 ms boot wait, plus the bus traffic.
  EXPECT_GE(with - without, 2800 * sim::kMs);
  EXPECT_LT(with - without, 2900 * sim::kMs);
}

}  // namespace

namespace {

// A reading too wide for its field keeps the record width and is written
// as the nearest value the field holds, never as a cut-down other number.
TEST(SensorLog, ReadingsTooWideForTheirFieldSaturate) {
  struct Case {
    const char* name;
    uint16_t count;
    float g;
    const char* count_csv;
    const char* g_csv;
  };
  const Case cases[] = {
      {"fits", 9999, 1605.632f, "9999", "1605."},
      {"one_over", 10000, 99999.4f, "9999", "99999"},
      {"tof_time_out", 65535, 100000.0f, "9999", "99999"},
      {"negative_fits", 12345, -9999.5f, "9999", "-9999"},
      {"negative_over", 0, -10000.0f, "   0", "-9999"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string img = dir.file("card.img");
    uint16_t len = 0;
    {
      sim::Board board(with_card(img));
      ASSERT_TRUE(test::runs(board, [&] {
        main_function();
        ADXL375_ENABLE = 1;
        BME_ENABLE = MLX_ENABLE = DS18B20_ENABLE = ALS_ENABLE = 0;
        mount_SD_card();
        tof.distance_value = c.count;
        SensorADXL375.G_X = c.g;
        UpdateSDcard();
        UpdateSDcard();
        len = SDCard_rec_length;
      }));
    }
    std::string csv = mtools_read(img, "TData.csv").output;
    std::string record = csv.substr(csv.rfind("\r\n", csv.size() - 3) + 2);
    EXPECT_EQ(len, 16 + 20 + 4 + 21 + 5 + 18 + 2) << c.name;
    EXPECT_EQ(record.size(), len) << c.name;
    auto fields = split(record);
    ASSERT_EQ(fields.size(), 10u) << record;
    EXPECT_EQ(fields[6], c.count_csv) << c.name;
    EXPECT_EQ(fields[7], c.g_csv) << c.name;
  }
}

}  // namespace
