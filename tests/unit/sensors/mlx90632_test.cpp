// The MLX90632 chain: the chip model's inversion against the datasheet's
// equations (written again here), our library against the same equations,
// and the glue on the simulated board from scenario values to SensorMLX.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/mlx90632/mlx90632.h"
#include "mlx90632_functions.h"
#include "scenario/scenario.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

// The datasheet's ambient and object equations in plain double precision,
// from the RAM words and the raw EEPROM constants.
struct Forward {
  const sim::Mlx90632Eeprom& e;
  double amb(double ram6, double ram9) const { return (ram6 / 12.0) / (ram9 + e.Gb / 1024.0 * (ram6 / 12.0)) * 524288.0; }
  double ambient(double ram6, double ram9) const {
    double d = amb(ram6, ram9) - e.P_R / 256.0;
    return e.P_O / 256.0 + d / (e.P_G / std::ldexp(1.0, 20)) + e.P_T / std::ldexp(1.0, 44) * d * d;
  }
  double object(double s, double ram6, double ram9) const {
    double sto = s / (ram9 + e.Ka / 1024.0 * (ram6 / 12.0)) * 524288.0;
    double ta = (amb(ram6, ram9) - e.Eb / 256.0) / (e.Ea / 65536.0) + 25.0;
    double to = 25.0;
    for (int i = 0; i < 50; ++i) {
      double k = e.Fa / std::ldexp(1.0, 46) * e.Ha / 16384.0 *
                 (1.0 + e.Ga / std::ldexp(1.0, 36) * (to - 25.0) + e.Fb / std::ldexp(1.0, 36) * (ta - 25.0));
      to = std::pow(sto / k + std::pow(ta + 273.15, 4), 0.25) - 273.15 - e.Hb / 1024.0;
    }
    return to;
  }
};

struct Temps {
  double object, ambient;
};
void PrintTo(const Temps& t, std::ostream* os) { *os << "object " << t.object << " C, ambient " << t.ambient << " C"; }
std::string temps_name(const testing::TestParamInfo<Temps>& i) {
  auto n = [](double v) {
    std::string s = std::to_string(static_cast<long>(std::lround(v * 10)));
    return s[0] == '-' ? "m" + s.substr(1) : s;
  };
  return "O" + n(i.param.object) + "_A" + n(i.param.ambient);
}

const Temps kTemps[] = {
    {36.5, 25.0}, {-20.0, 25.0}, {0.0, 10.0},   {100.0, 25.0}, {200.0, 40.0},
    {25.0, 25.0}, {10.0, -20.0}, {60.0, 85.0},  {37.2, 36.0},
};

class MlxTemps : public testing::TestWithParam<Temps> {};

TEST_P(MlxTemps, ModelInversionAndLibraryAgreeWithTheEquations) {
  sim::Board board;
  auto* dev = board.device<sim::Mlx90632>();
  ASSERT_NE(dev, nullptr);
  const Temps t = GetParam();
  auto w = dev->raw_for(t.object, t.ambient);  // RAM_4 .. RAM_9
  Forward f{dev->eeprom()};
  double s = ((w[0] + w[1]) / 2.0 + (w[3] + w[4]) / 2.0) / 2.0;
  EXPECT_NEAR(f.ambient(w[2], w[5]), t.ambient, 0.005);
  // The object signal comes in half counts: up to 0.06 °C for cold targets.
  EXPECT_NEAR(f.object(s, w[2], w[5]), t.object, 0.06);

  const auto& e = dev->eeprom();
  int16_t first = static_cast<int16_t>((w[0] + w[1]) / 2), second = static_cast<int16_t>((w[3] + w[4]) / 2);
  EXPECT_NEAR(mlx90632_calc_temp_ambient(w[2], w[5], e.P_T, e.P_R, e.P_G, e.P_O, e.Gb), f.ambient(w[2], w[5]), 1e-9);
  double pre_o = mlx90632_preprocess_temp_object(first, second, w[2], w[5], e.Ka);
  double pre_a = mlx90632_preprocess_temp_ambient(w[2], w[5], e.Gb);
  mlx90632_set_emissivity(1.0);
  // Whole-number inputs, as the board passes them: within a few hundredths.
  double to = mlx90632_calc_temp_object(static_cast<int32_t>(pre_o), static_cast<int32_t>(pre_a), e.Ea, e.Eb, e.Ga,
                                        e.Fa, e.Fb, e.Ha, e.Hb);
  EXPECT_NEAR(to, f.object(s, w[2], w[5]), 0.03);
}

// From the scenario over I2C through the library and the glue into SensorMLX.
TEST_P(MlxTemps, ScenarioToRecord) {
  const Temps t = GetParam();
  nlohmann::json patch = {{"mlx90632", {{"values", {{{"at", "0s"}, {"object_c", t.object}, {"ambient_c", t.ambient}}}}}}};
  sim::Board board(sim::Scenario::defaults().with(patch.dump()));
  auto* dev = board.device<sim::Mlx90632>();
  int32_t pr = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    Mlx90632_init_function();
    pr = PR;
    ReadMLX();
  }));
  EXPECT_EQ(SensorMLX.CommunicationStatus, 1);
  EXPECT_EQ(pr, dev->eeprom().P_R) << "the chip's own constants replace the defaults";
  EXPECT_NEAR(SensorMLX.Object, t.object, 0.05);
  EXPECT_NEAR(SensorMLX.Ambient, t.ambient, 0.05);
  EXPECT_TRUE(dev->violations().empty()) << dev->violations().front().what;
}

INSTANTIATE_TEST_SUITE_P(Table, MlxTemps, testing::ValuesIn(kTemps), temps_name);

TEST(Mlx90632, WordsMostSignificantByteFirstLowHalfFirst) {
  sim::Board board;
  auto* dev = board.device<sim::Mlx90632>();
  dev->poke_word(0x240C, 0x1234);
  dev->poke_word(0x240D, 0x5678);
  uint16_t one = 0;
  uint32_t two = 0;
  int32_t r1 = -9, r2 = -9;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    r1 = mlx90632_i2c_read(0x240C, &one);
    r2 = mlx90632_i2c_read32(0x240C, &two);
  }));
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(one, 0x1234);
  EXPECT_EQ(two, 0x56781234u);
}

// With a real wait between status polls every reading is a fresh one; polls
// without a pause give up long before the chip's next measurement.
TEST(Mlx90632, EveryReadWaitsForNewData) {
  nlohmann::json patch = {{"mlx90632", {{"values", {{{"at", "0s"}, {"object_c", 20.0}},
                                                    {{"at", "60s"}, {"object_c", 80.0}}}}}}};
  sim::Board board(sim::Scenario::defaults().with(patch.dump()));
  auto* dev = board.device<sim::Mlx90632>();
  int failures = 0;
  std::vector<std::pair<double, float>> seen;  // (time s, Object)
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    Mlx90632_init_function();
    for (int i = 0; i < 8; ++i) {
      int16_t a, b, c, d;
      failures += mlx90632_read_temp_raw(&a, &b, &c, &d) < 0;
      ReadMLX();
      seen.emplace_back(board.now() / 1e9, SensorMLX.Object);
      HAL_Delay(3000);
    }
  }));
  EXPECT_EQ(failures, 0);
  for (auto [t, obj] : seen) EXPECT_NEAR(obj, 20.0 + t, 0.6) << "at " << t << " s";
  EXPECT_TRUE(dev->violations().empty());
}

// The refresh rate code in EE_MEAS_1/2 bits 10:8 sets the measurement
// period, 0.5 Hz at code 0 doubling up to 64 Hz at code 7 (MLX90632
// datasheet, refresh rate settings; 2 Hz from the factory). A read that
// follows another waits one whole period for the next new_data, give or
// take one 10 ms status poll; the library's 100 polls bound it at about a
// second, which a 0.5 Hz chip outlasts.
TEST(Mlx90632, ReadWaitsOneRefreshPeriod) {
  struct Case {
    unsigned code;
    sim::Nanos period;
    int32_t result;
  } cases[] = {
      {0, 2000 * sim::kMs, MLX90632_E_TIMEOUT}, {1, 1000 * sim::kMs, 0}, {2, 500 * sim::kMs, 0},
      {3, 250 * sim::kMs, 0}, {5, 62500 * sim::kUs, 0}, {7, 15625 * sim::kUs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    sim::Board board;
    auto* dev = board.device<sim::Mlx90632>();
    for (uint16_t meas : {uint16_t{0x24E1}, uint16_t{0x24E2}})
      dev->poke_word(meas, static_cast<uint16_t>((dev->word(meas) & ~0x0700u) | (c.code << 8)));
    EXPECT_EQ(dev->measurement_period(), c.period);
    int32_t first = -99, second = -99;
    sim::Nanos gave_up = 0, waited = 0;
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      Mlx90632_init_function();
      int16_t a, b, o, p;
      sim::Nanos start = board.now();
      first = mlx90632_read_temp_raw(&a, &b, &o, &p);  // ends just after a measurement, or gives up
      gave_up = board.now() - start;
      start = board.now();
      second = mlx90632_read_temp_raw(&a, &b, &o, &p);
      waited = board.now() - start;
    }));
    const sim::Nanos poll = 12 * sim::kMs;  // one status poll and its 10-11 ms pause
    if (c.result == 0) {
      EXPECT_EQ(first, 0);
      EXPECT_EQ(second, 0);
      EXPECT_GE(waited, c.period - poll);
      EXPECT_LE(waited, c.period + poll);
    } else {
      // Started a second or more before the next measurement ends.
      EXPECT_EQ(first, c.result);
      EXPECT_GE(gave_up, 1000 * sim::kMs);
      EXPECT_LE(gave_up, 1200 * sim::kMs);
      EXPECT_EQ(second, 0);
    }
    EXPECT_TRUE(dev->violations().empty());
  }
}

// Between the bus and the chip: refuses (NACKs) any transfer to one address.
class RefuseAddress : public sim::I2cDevice {
 public:
  RefuseAddress(sim::I2cDevice& chip, uint16_t address) : chip_(chip), address_(address) {}
  sim::I2cAck i2c_start(bool read) override {
    if (!read) got_ = 0;
    return refused_ ? sim::I2cAck::Nack : chip_.i2c_start(read);
  }
  sim::I2cAck i2c_write(uint8_t byte) override {
    if (got_ < 2) {
      sent_ = static_cast<uint16_t>((sent_ << 8) | byte);
      if (++got_ == 2 && sent_ == address_) refused_ = true;
    }
    return refused_ ? sim::I2cAck::Nack : chip_.i2c_write(byte);
  }
  uint8_t i2c_read(bool last) override { return chip_.i2c_read(last); }
  void i2c_stop() override {
    refused_ = false;
    chip_.i2c_stop();
  }

 private:
  sim::I2cDevice& chip_;
  uint16_t address_;
  uint16_t sent_ = 0;
  int got_ = 0;
  bool refused_ = false;
};

// The read-out stops at the first failure: the constants before it are the
// chip's, the failing one and all after it keep their defaults.
TEST(Mlx90632, CalibrationStopsAtTheFirstFailedRead) {
  sim::Board board;
  auto* dev = board.device<sim::Mlx90632>();
  RefuseAddress gate(*dev, 0x2424);  // Ea, the fifth constant
  board.mcu().i2c2.attach(sim::Mlx90632::kAddress, &gate);
  int32_t pr = 0, pt = 0, ea = 0, ga = 0;
  int16_t ka = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    Mlx90632_init_function();
    pr = PR, pt = PT, ea = Ea, ga = Ga, ka = Ka;
  }));
  EXPECT_EQ(SensorMLX.CommunicationStatus, 0);
  EXPECT_EQ(pr, dev->eeprom().P_R);
  EXPECT_EQ(pt, dev->eeprom().P_T);
  EXPECT_EQ(ea, 4859535);
  EXPECT_EQ(ga, -14556410);
  EXPECT_EQ(ka, 10752);
}

struct Missing {
  const char* name;
  const char* patch;
};
void PrintTo(const Missing& m, std::ostream* os) { *os << m.name; }
class MlxMissing : public testing::TestWithParam<Missing> {};

// No answer: "not detected", the defaults kept, NaN from all-zero raw values
// shown as 0, and the reads go on within their bus time-outs.
TEST_P(MlxMissing, NotDetectedZeroReadingsAndTheCycleGoesOn) {
  sim::Board board(sim::Scenario::defaults().with(GetParam().patch));
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    Mlx90632_init_function();
    for (int i = 0; i < 3; ++i) ReadMLX();
  }));
  EXPECT_EQ(SensorMLX.CommunicationStatus, 0);
  EXPECT_EQ(PR, 5799771);
  EXPECT_EQ(Ka, 10752);
  EXPECT_EQ(SensorMLX.Object, 0.0f);
  EXPECT_EQ(SensorMLX.Ambient, 0.0f);
  EXPECT_LT(board.now(), 5 * sim::kSec);
}

INSTANTIATE_TEST_SUITE_P(Cases, MlxMissing,
                         testing::Values(Missing{"Absent", R"({"mlx90632": {"present": false}})"},
                                         Missing{"Nacks", R"({"mlx90632": {"nack": true}})"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Mlx90632Scenario, RefusesBadValues) {
  for (const char* bad : {R"({"mlx90632": {"values": [{"object_c": 250}]}})",
                          R"({"mlx90632": {"values": [{"ambient_c": -30}]}})",
                          R"({"mlx90632": {"values": "hot"}})",
                          R"({"mlx90632": {"emissivity": 0.9}})",
                          R"({"mlx90632": {"values": [{"at": "5s"}, {"at": "5s"}]}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim::Board board(sim::Scenario::defaults().with(bad)), sim::ScenarioError);
  }
}

}  // namespace
