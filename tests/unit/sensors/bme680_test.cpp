// The BME680 chain: our compensation library against the datasheet's
// floating-point formulas (written again here), the chip model's inversion,
// and the glue on the simulated board from scenario values to SensorBME.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "bme680.h"
#include "board/board.h"
#include "devices/bme680/bme680.h"
#include "lcd4bit.h"
#include "scenario/scenario.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

// The datasheet's floating-point compensation, independent of the model's.
struct Forward {
  const sim::Bme680Calibration& k;
  double t_fine(double adc) const {
    double v1 = (adc / 16384.0 - k.t1 / 1024.0) * k.t2;
    double v2 = std::pow(adc / 131072.0 - k.t1 / 8192.0, 2) * k.t3 * 16.0;
    return v1 + v2;
  }
  double pressure(double adc, double tf) const {
    double v1 = tf / 2.0 - 64000.0;
    double v2 = (v1 * v1 * k.p6 / 131072.0 + v1 * k.p5 * 2.0) / 4.0 + k.p4 * 65536.0;
    v1 = (1.0 + ((k.p3 * v1 * v1) / 16384.0 + k.p2 * v1) / 524288.0 / 32768.0) * k.p1;
    double p = ((1048576.0 - adc - v2 / 4096.0) * 6250.0) / v1;
    return p + (k.p9 * p * p / 2147483648.0 + p * k.p8 / 32768.0 + std::pow(p / 256.0, 3) * k.p10 / 131072.0 +
                k.p7 * 128.0) / 16.0;
  }
  double humidity(double adc, double t) const {
    double v2 = (adc - (k.h1 * 16.0 + k.h3 / 2.0 * t)) *
                (k.h2 / 262144.0 * (1.0 + k.h4 / 16384.0 * t + k.h5 / 1048576.0 * t * t));
    return v2 + (k.h6 / 16384.0 + k.h7 / 2097152.0 * t) * v2 * v2;
  }
};

bme680_calib_data library_calibration(const sim::Bme680Calibration& k) {
  bme680_calib_data c{};
  c.par_t1 = k.t1, c.par_t2 = k.t2, c.par_t3 = k.t3;
  c.par_p1 = k.p1, c.par_p2 = k.p2, c.par_p3 = k.p3, c.par_p4 = k.p4, c.par_p5 = k.p5;
  c.par_p6 = k.p6, c.par_p7 = k.p7, c.par_p8 = k.p8, c.par_p9 = k.p9, c.par_p10 = k.p10;
  c.par_h1 = k.h1, c.par_h2 = k.h2, c.par_h3 = k.h3, c.par_h4 = k.h4, c.par_h5 = k.h5, c.par_h6 = k.h6,
  c.par_h7 = k.h7;
  return c;
}

struct Air {
  double t, h, p;
};
void PrintTo(const Air& a, std::ostream* os) { *os << a.t << " C, " << a.h << " %RH, " << a.p << " Pa"; }
std::string air_name(const testing::TestParamInfo<Air>& i) {
  auto n = [](double v) {
    std::string s = std::to_string(static_cast<long>(std::lround(v * 100)));
    return s[0] == '-' ? "m" + s.substr(1) : s;
  };
  return "T" + n(i.param.t) + "_H" + n(i.param.h) + "_P" + n(i.param.p / 100);
}

const Air kAir[] = {
    {23.45, 45.678, 101325}, {-5.5, 80.0, 98000},  {-39.9, 5.0, 30500},   {0.0, 0.5, 50000},
    {37.0, 99.5, 109900},    {84.9, 10.0, 70000},  {15.25, 62.125, 100000},
};

class BmeAir : public testing::TestWithParam<Air> {};

// The model's raw values, put through the datasheet's formulas, give back
// the conditions within the ADC's resolution; our integer library agrees.
TEST_P(BmeAir, ModelInversionAndLibraryAgreeWithTheFormulas) {
  sim::Board board;  // for a scheduler; the model is used directly
  auto* dev = board.device<sim::Bme680>();
  ASSERT_NE(dev, nullptr);
  const Air a = GetParam();
  auto raw = dev->raw_for(a.t, a.h, a.p, 17, 16);  // T x2, P x1
  EXPECT_EQ(raw.temp & 0x7, 0u) << "17-bit temperature";
  EXPECT_EQ(raw.pres & 0xF, 0u) << "16-bit pressure";

  Forward f{dev->calibration()};
  double tf = f.t_fine(raw.temp);
  double t = tf / 5120.0;
  EXPECT_NEAR(t, a.t, 0.003);
  EXPECT_NEAR(f.pressure(raw.pres, tf), a.p, 2.0);
  EXPECT_NEAR(f.humidity(raw.hum, t), a.h, 0.005);

  bme680_calib_data c = library_calibration(dev->calibration());
  EXPECT_NEAR(bme680_calc_temperature(raw.temp, &c) / 100.0, t, 0.0051);
  EXPECT_NEAR(c.t_fine, tf, 2.0);
  // The integer forms truncate at every step: a few pascals, and 0.01 to
  // 0.05 %RH (near saturation) below the floating-point results.
  EXPECT_NEAR(static_cast<double>(bme680_calc_pressure(raw.pres, &c)), f.pressure(raw.pres, tf), 6.0);
  EXPECT_NEAR(bme680_calc_humidity(raw.hum, &c) / 1000.0, a.h - 0.025, 0.026);
}

// From the scenario through the SPI bus, the API and the glue into SensorBME.
TEST_P(BmeAir, ScenarioToRecord) {
  const Air a = GetParam();
  nlohmann::json patch = {{"bme680", {{"values", {{{"at", "0s"}, {"temperature_c", a.t}, {"humidity_pct", a.h},
                                                  {"pressure_pa", a.p}}}}}}};
  sim::Board board(sim::Scenario::defaults().with(patch.dump()));
  ASSERT_TRUE(test::runs(board, [] {
    main_function();
    Start_BME();
    ReadBME();
  }));
  EXPECT_EQ(BME_Present_Flag, 0);
  EXPECT_NEAR(SensorBME.Temperature, a.t, 0.011);
  EXPECT_NEAR(SensorBME.Humidity, a.h - 0.025, 0.026);
  EXPECT_NEAR(SensorBME.Pressure, a.p / 1000.0, 0.008);
  auto* dev = board.device<sim::Bme680>();
  EXPECT_TRUE(dev->violations().empty()) << dev->violations().front().what;
  EXPECT_EQ(dev->measurements(), 1u) << "the start-up's wait covers one measurement";
}

INSTANTIATE_TEST_SUITE_P(Table, BmeAir, testing::ValuesIn(kAir), air_name);

TEST(Bme680, CycleReadsThePreviousMeasurementAndStartsTheNext) {
  nlohmann::json patch = {{"bme680", {{"values", {{{"at", "0s"}, {"temperature_c", 20.0}},
                                                  {{"at", "3s"}, {"temperature_c", 20.0}},
                                                  {{"at", "3100ms"}, {"temperature_c", 30.0}}}}}}};
  sim::Board board(sim::Scenario::defaults().with(patch.dump()));
  uint16_t duration = 0;
  float first = 0, second = 0, third = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    Start_BME();
    bme680_get_profile_dur(&duration, &gas_sensor);
    ReadBME();
    first = SensorBME.Temperature;
    HAL_Delay(5000);
    ReadBME();  // the measurement the first read started, at 20 °C
    second = SensorBME.Temperature;
    HAL_Delay(1000);
    ReadBME();
    third = SensorBME.Temperature;
  }));
  ASSERT_LT(board.now(), 3 * sim::kSec + 6200 * sim::kMs);
  EXPECT_EQ(duration, 143);
  EXPECT_NEAR(first, 20.0, 0.011);
  EXPECT_NEAR(second, 20.0, 0.011) << "a read returns the measurement started by the read before it";
  EXPECT_NEAR(third, 30.0, 0.011);
  EXPECT_EQ(board.device<sim::Bme680>()->measurements(), 3u);
}

TEST(Bme680, NoDataBeforeTheMeasurementEnds) {
  sim::Board board;
  int8_t rslt = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    bme680_start(&gas_sensor);  // forced measurement started, 142 ms
    rslt = bme680_get_sensor_data(&data, &gas_sensor);  // 10 polls, 10 ms apart
  }));
  EXPECT_EQ(rslt, BME680_W_NO_NEW_DATA);
  EXPECT_EQ(data.temperature, 0);
}

// The chip's SPI side through the glue's own callbacks: pages, the soft
// reset's start-up, and the faults the model records.
TEST(Bme680, PagesResetAndProtocolFaults) {
  sim::Board board;
  uint8_t id_page0 = 0, at50_page1 = 0xEE, status = 0, id_after_reset = 0;
  ASSERT_TRUE(test::returns(board, [&] {
    main_function();
    HAL_Delay(5);
    SensorAPI_SPIx_Read(0, 0x50, &id_page0, 1);  // page 0 after power-on: 0xD0, chip ID
    uint8_t page1 = 0x10;
    SensorAPI_SPIx_Write(0, 0x73, &page1, 1);
    SensorAPI_SPIx_Read(0, 0x50, &at50_page1, 1);  // page 1: 0x50, idac_heat_0
    uint8_t reset = 0xB6;
    SensorAPI_SPIx_Write(0, 0x1D, &reset, 1);  // meas_status_0 is read-only
    SensorAPI_SPIx_Read(0, 0x73, &status, 1);
    page1 = 0x00;
    SensorAPI_SPIx_Write(0, 0x73, &page1, 1);
    SensorAPI_SPIx_Write(0, 0x60, &reset, 1);  // soft reset
    SensorAPI_SPIx_Read(0, 0x50, &id_after_reset, 1);  // too early: 2 ms start-up
    HAL_Delay(3);
    SensorAPI_SPIx_Read(0, 0x50, &id_after_reset, 1);
    uint8_t forced = 0x01;
    SensorAPI_SPIx_Write(0, 0x73, &(page1 = 0x10), 1);
    SensorAPI_SPIx_Write(0, 0x74, &forced, 1);
    SensorAPI_SPIx_Write(0, 0x74, &forced, 1);  // while measuring
  }));
  EXPECT_EQ(id_page0, 0x61);
  EXPECT_EQ(at50_page1, 0x00);
  EXPECT_EQ(status & 0x10, 0x10);
  EXPECT_EQ(id_after_reset, 0x61);
  std::vector<std::string> v;
  for (const auto& x : board.device<sim::Bme680>()->violations()) v.push_back(x.what);
  ASSERT_EQ(v.size(), 3u) << ::testing::PrintToString(v);
  EXPECT_NE(v[0].find("read-only register 0x1D"), std::string::npos) << v[0];
  EXPECT_NE(v[1].find("start-up"), std::string::npos) << v[1];
  EXPECT_NE(v[2].find("during a measurement"), std::string::npos) << v[2];
}

struct Missing {
  const char* name;
  const char* patch;
};
void PrintTo(const Missing& m, std::ostream* os) { *os << m.name; }

class BmeMissing : public testing::TestWithParam<Missing> {};

// No chip, or another chip: "BME not Detected", and the reads go on. The
// other chip is modelled as a BME680 answering with another id, so the
// driver's writes to it are not judged here.
TEST_P(BmeMissing, NotDetectedAndTheCycleGoesOn) {
  sim::Board board(sim::Scenario::defaults().with(GetParam().patch));
  std::string line2;
  ASSERT_TRUE(test::returns(board, [&] {
    main_function();
    lcd_init();
    Start_BME();
    ReadBME();
    Send_String_on_line(2, BME_Present_Flag != BME680_E_DEV_NOT_FOUND ? "BME Detected.." : "BME not Detected");
    for (int i = 0; i < 3; ++i) ReadBME();
  }));
  EXPECT_EQ(BME_Present_Flag, BME680_E_DEV_NOT_FOUND);
  EXPECT_EQ(static_cast<uint8_t>(BME_Present_Flag), 253);
  EXPECT_EQ(SensorBME.Temperature, 0.0f);
  EXPECT_EQ(SensorBME.Pressure, 0.0f);
  EXPECT_LT(board.now(), 10 * sim::kSec) << "each read gives up after its ten polls";
}

INSTANTIATE_TEST_SUITE_P(Cases, BmeMissing,
                         testing::Values(Missing{"Absent", R"({"bme680": {"present": false}})"},
                                         Missing{"WrongChipId", R"({"bme680": {"chip_id": 96}})"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Bme680Scenario, RefusesBadValues) {
  for (const char* bad : {R"({"bme680": {"values": [{"temperature_c": 90}]}})",
                          R"({"bme680": {"values": [{"humidity_pct": -1}]}})",
                          R"({"bme680": {"values": [{"pressure_pa": 120000}]}})",
                          R"({"bme680": {"values": []}})",
                          R"({"bme680": {"chip_id": 300}})",
                          R"({"bme680": {"colour": "blue"}})",
                          R"({"bme680": {"values": [{"at": "5s"}, {"at": "1s"}]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim::Board board(sim::Scenario::defaults().with(bad)), sim::ScenarioError);
  }
}

}  // namespace
