// The accelerometer drivers against the ADXL375 / ADXL345 models: the data
// conversion, detection and set-up, absent and misbehaving chips.
#include <cmath>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "adxl345.h"
#include "adxl375.h"
#include "unit/sensors/sensor_bench.h"
#include "variables.h"

using sensors_test::SensorBench;
using sensors_test::violations_of;
using sim::AdxlPart;

namespace {

class Adxl : public SensorBench {};

// Data bytes as the chip holds them (low byte first) to the record.
struct DataCase {
  const char* name;
  uint8_t lo, hi;
  int16_t raw;
  float g;
};

TEST_F(Adxl, DataBytesToRawCountsAndG) {
  const DataCase cases[] = {
      {"plus_20", 0x14, 0x00, 20, 0.98f},
      {"minus_20", 0xEC, 0xFF, -20, -0.98f},
      {"most_negative", 0x00, 0x80, -32768, -1605.632f},
      {"most_positive", 0xFF, 0x7F, 32767, 1605.583f},
      {"zero", 0x00, 0x00, 0, 0.0f},
  };
  for (const auto& c : cases) {
    make();
    // In standby (never initialised) the chip keeps whatever its data
    // registers hold; the X pair is set, Y and Z mirror it.
    for (int axis = 0; axis < 3; ++axis) {
      adxl(AdxlPart::Adxl375)->poke(static_cast<uint16_t>(0x32 + 2 * axis), c.lo);
      adxl(AdxlPart::Adxl375)->poke(static_cast<uint16_t>(0x33 + 2 * axis), c.hi);
    }
    run([] {
      main_function();
      ReadADXL375();
    });
    EXPECT_EQ(SensorADXL375.RAW_X, c.raw) << c.name;
    EXPECT_EQ(SensorADXL375.RAW_Z, c.raw) << c.name;
    EXPECT_FLOAT_EQ(SensorADXL375.G_X, c.g) << c.name;
    EXPECT_FLOAT_EQ(SensorADXL375.G_Y, c.g) << c.name;
    EXPECT_EQ(SensorADXL375.chip_present, 0) << "no init ran: " << c.name;
  }
}

TEST_F(Adxl, DetectionWritesTheShockSetUpAndMeasures) {
  make(R"({"adxl375":{"g":[1.5, -2.25, 0.98]}})");
  run([] {
    main_function();
    adxl375_init_with_interrupt();
    adxl_init();
    HAL_Delay(20);  // a few samples at 200 Hz
    ReadADXL375();
  });
  EXPECT_EQ(SensorADXL375.chip_present, 1);
  EXPECT_EQ(SesnorADXL345.chip_present, 1);
  auto* m = adxl(AdxlPart::Adxl375);
  struct Reg {
    uint8_t reg, value;
  };
  for (Reg r : {Reg{0x1D, 10}, Reg{0x21, 5}, Reg{0x22, 0}, Reg{0x2A, 0x07}, Reg{0x38, 0x80}, Reg{0x31, 0x2B},
                Reg{0x2F, 0xBB}, Reg{0x2E, 0x40}, Reg{0x2C, 0x0B}, Reg{0x2D, 0x08}})
    EXPECT_EQ(m->peek(r.reg), r.value) << "ADXL375 register " << int(r.reg);
  auto* n = adxl(AdxlPart::Adxl345);
  for (Reg r : {Reg{0x2C, 0x0A}, Reg{0x31, 0x00}, Reg{0x2D, 0x08}})
    EXPECT_EQ(n->peek(r.reg), r.value) << "ADXL345 register " << int(r.reg);
  // 49 mg per count.
  EXPECT_NEAR(SensorADXL375.G_X, 1.5, 0.025);
  EXPECT_NEAR(SensorADXL375.G_Y, -2.25, 0.025);
  EXPECT_NEAR(SensorADXL375.G_Z, 0.98, 0.025);
  EXPECT_TRUE(m->violations().empty()) << violations_of(*m);
  EXPECT_TRUE(n->violations().empty()) << violations_of(*n);
}

// Noise the scenario asks for moves each sample around the true value; none
// leaves every sample the same.
TEST_F(Adxl, NoiseSpreadsTheSamples) {
  for (double sd : {0.0, 0.5}) {
    make(R"({"adxl375":{"g":[1.5, -2.25, 0.98],"noise":{"g":)" + std::to_string(sd) + "}}}");
    std::vector<float> x;
    run([&] {
      main_function();
      adxl375_init_with_interrupt();
      for (int i = 0; i < 60; ++i) {
        HAL_Delay(10);
        ReadADXL375();
        x.push_back(SensorADXL375.G_X);
      }
    });
    double mean = 0, sq = 0;
    for (float v : x) mean += v / x.size();
    for (float v : x) sq += (v - mean) * (v - mean) / x.size();
    EXPECT_NEAR(mean, 1.5, 0.05 + sd / 3) << sd;
    EXPECT_NEAR(std::sqrt(sq), sd, 0.03 + sd / 4) << sd;
  }
}

TEST_F(Adxl, ModelScalesAndClampsAsTheDataSheets) {
  make();
  auto* big = adxl(AdxlPart::Adxl375);
  big->poke(0x31, 0x0B);
  EXPECT_EQ(big->counts(0.98), 20);
  EXPECT_EQ(big->counts(-0.98), -20);
  EXPECT_EQ(big->counts(200.0), 4082);
  EXPECT_EQ(big->counts(250.0), 4095) << "13 bits at full scale";
  EXPECT_EQ(big->counts(-250.0), -4096);
  auto* small = adxl(AdxlPart::Adxl345);
  small->poke(0x31, 0x00);  // +-2 g, 10 bit
  EXPECT_EQ(small->counts(1.0), 256);
  EXPECT_EQ(small->counts(3.0), 511);
  small->poke(0x31, 0x0B);  // +-16 g, full resolution
  EXPECT_EQ(small->counts(3.0), 768);
  EXPECT_EQ(small->counts(-20.0), -4096);
}

TEST_F(Adxl, AbsentOrSilentChipsStayNotPresentAndTheReadKeepsTheLastBlock) {
  for (const char* patch : {R"({"adxl375":{"present":false},"adxl345":{"present":false}})",
                            R"({"adxl375":{"nack":true},"adxl345":{"nack":true}})",
                            R"({"adxl375":{"stuck_bus":true},"adxl345":{"stuck_bus":true}})"}) {
    make(patch);
    sim::Nanos took = 0;
    run([&] {
      main_function();
      data_rec375[0] = 0x14;  // a block read earlier
      sim::Nanos t0 = board().now();
      adxl375_init_with_interrupt();
      adxl_init();
      took = board().now() - t0;
      ReadADXL375();
    });
    EXPECT_EQ(SensorADXL375.chip_present, 0) << patch;
    EXPECT_EQ(SesnorADXL345.chip_present, 0) << patch;
    EXPECT_EQ(SensorADXL375.RAW_X, 20) << "recomputed from the last block: " << patch;
    // A held bus costs every transfer its 100 ms time-out: 22 + 5 of them.
    EXPECT_LT(took, 3 * sim::kSec) << patch;
  }
}

TEST_F(Adxl, AChipThatGoesAwayKeepsItsPresentFlag) {
  make();
  run([&] {
    main_function();
    adxl375_init_with_interrupt();
    board().mcu().i2c1.detach(0x53);
    adxl375_init_with_interrupt();
  });
  EXPECT_EQ(SensorADXL375.chip_present, 1);
}

TEST_F(Adxl, ModelRecordsWritesItsDataSheetRefuses) {
  expect_violations();
  make();
  run([] {
    main_function();
    adxl375_write(0x31, 0x00);  // fixed format bits cleared
    adxl375_write(0x00, 0x12);  // device ID is read-only
    adxl375_read_address(0x05);  // reserved
  });
  EXPECT_EQ(adxl(AdxlPart::Adxl375)->violations().size(), 3u) << violations_of(*adxl(AdxlPart::Adxl375));
}

}  // namespace
