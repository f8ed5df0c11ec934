// The ambient-light driver against the VEML6030 model: handle, word order,
// identification, counts from lux, the first integration, absent chips.
#include <cmath>

#include "Board_Functions.h"
#include "unit/sensors/sensor_bench.h"
#include "variables.h"
#include "veml6030.h"

using sensors_test::SensorBench;
using sensors_test::violations_of;

namespace {

class Veml : public SensorBench {
 protected:
  // The start-up's steps for the sensor.
  static void bring_up() {
    veml6030_init(&veml, &hi2c2, VEML6030_I2C_ADDRESS);
    veml6030_power_on(&veml);
    veml_def.ID = read_veml_id(&veml);
  }
};

TEST_F(Veml, BringUpFillsTheHandleAndPowersTheChipOn) {
  make();
  EXPECT_EQ(veml_model()->word(0x00), 0x0001) << "shut down after reset";
  run([] {
    main_function();
    bring_up();
  });
  EXPECT_EQ(veml.write_addr, 0x90);
  EXPECT_EQ(veml.read_addr, 0x91);
  EXPECT_EQ(veml.i2c, &hi2c2);
  EXPECT_EQ(veml_def.ID, 1);
  // 0x0050 to ALS_WH went out as 0x01, 0x50, 0x00.
  EXPECT_EQ(veml_model()->peek(0x01), 0x50);
  EXPECT_EQ(veml_model()->word(0x01), 0x0050);
  EXPECT_EQ(veml_model()->word(0x00), 0x0000);
  EXPECT_TRUE(veml_model()->violations().empty()) << violations_of(*veml_model());
}

TEST_F(Veml, WordsAreReadLowByteFirst) {
  make();
  veml_model()->poke(0x04, 0x34);
  veml_model()->poke(0x104, 0x12);  // high byte of ALS
  uint16_t als = 0;
  run([&] {
    main_function();
    veml.i2c = &hi2c2;
    veml.write_addr = 0x90;
    als = veml6030_read_als(&veml);  // still shut down: the stored result
  });
  EXPECT_EQ(als, 0x1234);
}

TEST_F(Veml, IdentificationLooksAtTheLowByteOnly) {
  struct Case {
    const char* name;
    uint16_t id;
    uint8_t detected;
  };
  for (Case c : {Case{"datasheet_id", 0xC481, 1}, Case{"other_high_byte", 0x0081, 1}, Case{"zero", 0x0000, 0},
                 Case{"bytes_swapped", 0x81C4, 0}}) {
    make();
    veml_model()->poke(0x07, static_cast<uint8_t>(c.id));
    veml_model()->poke(0x107, static_cast<uint8_t>(c.id >> 8));
    run([] {
      main_function();
      bring_up();
    });
    EXPECT_EQ(veml_def.ID, c.detected) << c.name;
  }
}

// Scenario lux to the record: gain 1 and 100 ms give 0.0576 lx per count,
// the white channel 1.3 counts per ALS count, both saturating at 65535.
TEST_F(Veml, CountsFollowTheLightAfterTheFirstIntegration) {
  struct Case {
    const char* name;
    double lux;
    uint16_t als, white;
  };
  for (Case c : {Case{"dark", 0.0, 0, 0}, Case{"office", 320.0, 5555, 7222}, Case{"dim", 1.0, 17, 22},
                 Case{"white_saturates", 3000.0, 52083, 65535}, Case{"sunlight", 10000.0, 65535, 65535}}) {
    make(R"({"veml6030":{"lux":)" + std::to_string(c.lux) + "}}");
    uint16_t early = 99;
    run([&] {
      main_function();
      bring_up();
      HAL_Delay(50);
      early = veml6030_read_als(&veml);
      HAL_Delay(60);
      ReadALS();
    });
    EXPECT_EQ(early, 0) << "no result before the first 100 ms integration: " << c.name;
    EXPECT_EQ(SensorALS.als, c.als) << c.name;
    EXPECT_EQ(SensorALS.white, c.white) << c.name;
  }
}

TEST_F(Veml, LightChangesOverTimeAndGainChangesTheScale) {
  make(R"({"veml6030":{"lux":[{"at":"0s","lux":100},{"at":"2s","lux":400}]}})");
  uint16_t before = 0, after = 0, gain2 = 0;
  run([&] {
    main_function();
    bring_up();
    HAL_Delay(500);
    before = veml6030_read_als(&veml);
    while (board().now() < 2300 * sim::kMs) HAL_Delay(10);
    after = veml6030_read_als(&veml);
    _write_register(&veml, REG_ALS_CONF, REG_ALS_CONF_GAIN_2 << REG_ALS_CONF_GAIN_SHIFT);
    HAL_Delay(150);
    gain2 = veml6030_read_als(&veml);
  });
  EXPECT_EQ(before, 1736);  // 100 / 0.0576
  EXPECT_EQ(after, 6944);
  EXPECT_EQ(gain2, 13888);
}

TEST_F(Veml, AbsentSilentOrUnsetReadsZero) {
  for (const char* patch : {R"({"veml6030":{"present":false}})", R"({"veml6030":{"nack":true}})",
                            R"({"veml6030":{"stuck_bus":true}})"}) {
    make(patch);
    run([] {
      main_function();
      bring_up();
      SensorALS.als = SensorALS.white = 7;
      ReadALS();
    });
    EXPECT_EQ(veml_def.ID, 0) << patch;
    EXPECT_EQ(SensorALS.als, 0) << patch;
    EXPECT_EQ(SensorALS.white, 0) << patch;
  }
  // Never set up (the flag off at start-up): no bus is touched.
  make();
  run([] {
    main_function();
    ReadALS();
    EXPECT_EQ(_write_register(&veml, REG_ALS_WH, 1), HAL_ERROR);
  });
  EXPECT_EQ(SensorALS.als, 0);
  EXPECT_EQ(veml_model()->word(0x01), 0) << "nothing written without a bus";
}

TEST_F(Veml, InterruptModeFlagsLightAboveTheWindow) {
  make(R"({"veml6030":{"lux":50}})");  // 868 counts, above the 80-count threshold
  uint16_t flags = 0, again = 0;
  run([&] {
    main_function();
    bring_up();
    ALS_Start();
    HAL_Delay(450);  // four integrations of persistence
    flags = read_reg(&veml, REG_ALS_INT);
    again = read_reg(&veml, REG_ALS_INT);
  });
  EXPECT_EQ(flags, 0x4000) << "high-threshold flag";
  EXPECT_EQ(again, 0) << "reading the flags clears them";
  EXPECT_TRUE(veml_model()->violations().empty()) << violations_of(*veml_model());
}

TEST_F(Veml, BadScenarioValuesAreRefused) {
  for (const char* patch : {R"({"veml6030":{"lux":-1}})", R"({"veml6030":{"lx":10}})",
                            R"({"veml6030":{"lux":[{"at":"1s","lux":3}]}})", R"({"veml6030":{"white_ratio":"x"}})"}) {
    board_.reset();
    EXPECT_THROW(sim::Board(sim::Scenario::defaults().with(patch)), sim::ScenarioError) << patch;
  }
}

}  // namespace
