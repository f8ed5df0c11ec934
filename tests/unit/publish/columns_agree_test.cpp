// The log's header, its record and the telemetry document name the same
// sensor columns in the same order under every combination of enable flags,
// and carry the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "cJSON.h"
#include "eg21_functions.h"
#include "eg21_publish.h"
#include "global_functions.h"
#include "unit/board_fixture.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

namespace {

using ordered = nlohmann::ordered_json;

struct Flags {
  const char* name;
  uint8_t bme, mlx, tof, adxl345, adxl375, ds18b20, als;
};
void PrintTo(const Flags& f, std::ostream* os) { *os << f.name; }

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string part;
  while (std::getline(ss, part, ',')) out.push_back(part);
  return out;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

class ColumnsAgree : public ::testing::TestWithParam<Flags> {};

TEST_P(ColumnsAgree, HeaderRecordAndDocument) {
  const Flags& f = GetParam();
  storage_test::ScratchDir dir;
  std::string img = dir.file("card.img");
  sim::Board board(storage_test::with_card(img));
  std::string document;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    BME_ENABLE = f.bme, MLX_ENABLE = f.mlx, TOF_ENABLE = f.tof, ADXL345_ENABLE = f.adxl345;
    ADXL375_ENABLE = f.adxl375, DS18B20_ENABLE = f.ds18b20, ALS_ENABLE = f.als;
    std::memcpy(eg21.IMEI_Number, "866834041644845", 15);
    std::strcpy(rtc_date, "05-11-2024");
    std::strcpy(rtc_time, "09:15:30");
    rtc.Battery_voltage = 3.7f;
    eg21.GPS_Start_Status = 1;  // the record then has every column the header names
    std::memcpy(eg21.Latitude_array, "52.1234567", 10);
    std::memcpy(eg21.Longitude_array, "13.5432109", 10);
    // Every value different, so a swapped column shows.
    SensorBME.Temperature = 21.5f, SensorBME.Humidity = 40.25f, SensorBME.Pressure = 99.87f;
    SensorMLX.Object = 30.5f, SensorMLX.Ambient = -2.25f;
    tof.distance_value = 612;
    SesnorADXL345.G_X = 0.5f, SesnorADXL345.G_Y = -0.75f, SesnorADXL345.G_Z = 1.25f;
    SensorADXL375.G_X = 2.5f, SensorADXL375.G_Y = -1.5f, SensorADXL375.G_Z = 9.75f;
    SensorDS18b20.Temperature = 22.5625f;
    SensorALS.als = 1830, SensorALS.white = 999;
    mount_SD_card();
    UpdateSDcard();
    cJSON* doc = Create_Telemetry_Document();
    char* text = doc ? cJSON_Print(doc) : nullptr;
    document = text ? text : "";
    global_hooks.deallocate(text);
    cJSON_Delete(doc);
  }));

  std::string csv = storage_test::mtools_read(img, "TData.csv").output;
  size_t eol = csv.find("\r\n");
  ASSERT_NE(eol, std::string::npos) << csv;
  std::vector<std::string> header = split(csv.substr(0, eol));
  std::vector<std::string> record = split(csv.substr(eol + 2, csv.find("\r\n", eol + 2) - eol - 2));
  ASSERT_EQ(record.size(), header.size()) << csv;

  ASSERT_TRUE(ordered::accept(document)) << document;
  const ordered params = ordered::parse(document)["Parameters"];
  std::vector<std::string> members;
  std::vector<double> values;
  for (auto& [key, value] : params.items()) {
    if (key == "VBAT" || key == "LAT:" || key == "LONG:") continue;
    members.push_back(key);
    values.push_back(value.get<double>());
  }

  const std::vector<std::string> fixed = {"IMEI", "DATE", "TIME", "VBAT", "LAT", "LONG"};
  ASSERT_GE(header.size(), fixed.size());
  EXPECT_EQ(std::vector<std::string>(header.begin(), header.begin() + 6), fixed);
  EXPECT_EQ(std::vector<std::string>(header.begin() + 6, header.end()), members) << csv << document;
  for (size_t i = 0; i < members.size() && 6 + i < record.size(); ++i) {
    // Five bytes of "%.2f" in the record; four significant digits in the document.
    EXPECT_NEAR(std::stod(trimmed(record[6 + i])), values[i], 0.06) << members[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, ColumnsAgree,
                         ::testing::Values(Flags{"defaults", 1, 1, 1, 0, 0, 1, 1},
                                           Flags{"all", 1, 1, 1, 1, 1, 1, 1},
                                           Flags{"none", 0, 0, 0, 0, 0, 0, 0},
                                           Flags{"accelerometers_only", 0, 0, 0, 1, 1, 0, 0},
                                           Flags{"every_other", 1, 0, 1, 0, 1, 0, 1},
                                           Flags{"the_others", 0, 1, 0, 1, 0, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
