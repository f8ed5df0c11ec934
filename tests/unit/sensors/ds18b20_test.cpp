// The probe thermometer driver against the DS18B20 model on the 1-Wire line:
// readings through the record, the bits on the line, the failures that keep
// the last value, and the model catching slots outside the datasheet.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/ds18b20/ds18b20.h"
#include "ds18b20.h"
#include "lcd4bit.h"
#include "main.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

using test::violations_of;

sim::Scenario probe_scenario(const std::string& ds18b20_section) {
  return sim::Scenario::defaults().with(R"({"ds18b20":)" + ds18b20_section + "}");
}

// A board whose firmware has set up the microcontroller (timers running).
class Probe {
 public:
  explicit Probe(const std::string& section = "{}") : board(probe_scenario(section)) {
    EXPECT_TRUE(test::runs(board, [] { main_function(); }));
  }
  ::testing::AssertionResult run(const std::function<void()>& fn) { return test::returns(board, fn); }
  sim::Ds18b20& model() { return *board.device<sim::Ds18b20>(); }

  sim::Board board;
};

struct ReadingCase {
  const char* name;
  double celsius;
  uint8_t low, high;
  uint16_t soft, sign;
  float temperature;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class Reading : public ::testing::TestWithParam<ReadingCase> {};

TEST_P(Reading, ScratchpadBytesGiveTheTemperature) {
  const ReadingCase& c = GetParam();
  Probe p(R"({"temperature":)" + std::to_string(c.celsius) + "}");
  ASSERT_TRUE(p.run([] { ReadDS18b20(); }));
  EXPECT_EQ(SensorDS18b20.Temp_low_byte, c.low);
  EXPECT_EQ(SensorDS18b20.Temp_high_byte, c.high);
  EXPECT_EQ(SensorDS18b20.soft_temp, c.soft);
  EXPECT_EQ(SensorDS18b20.sign_temp, c.sign);
  EXPECT_EQ(SensorDS18b20.Temperature, c.temperature);
  EXPECT_TRUE(p.model().violations().empty()) << violations_of(p.model());
}

INSTANTIATE_TEST_SUITE_P(
    Ds18b20, Reading,
    ::testing::Values(ReadingCase{"plus_25_0625", 25.0625, 0x91, 0x01, 0x0191, 0x0100, 25.0625f},
                      ReadingCase{"minus_10_125", -10.125, 0x5E, 0xFF, 0xFF5E, 0xFF00, -10.125f},
                      ReadingCase{"minus_0_5", -0.5, 0xF8, 0xFF, 0xFFF8, 0xFF00, -0.5f},
                      // All ones, and a valid scratchpad: a reading, not an empty line.
                      ReadingCase{"minus_0_0625", -0.0625, 0xFF, 0xFF, 0xFFFF, 0xFF00, -0.0625f},
                      ReadingCase{"zero", 0.0, 0x00, 0x00, 0x0000, 0x0000, 0.0f},
                      ReadingCase{"top_of_range", 125.0, 0xD0, 0x07, 0x07D0, 0x0700, 125.0f},
                      ReadingCase{"bottom_of_range", -55.0, 0x90, 0xFC, 0xFC90, 0xFC00, -55.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ds18b20, SkipRomGoesOutLeastSignificantBitFirst) {
  Probe p;
  uint8_t presence = 0;
  ASSERT_TRUE(p.run([&] {
    presence = DS18B20_Start();
    DS18B20_Write(DS18B20_CMD_SKIP_ROM);
  }));
  EXPECT_EQ(presence, 1);
  const auto& bits = p.model().written_bits();
  ASSERT_GE(bits.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(bits.end() - 8, bits.end()), (std::vector<uint8_t>{0, 0, 1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(p.model().written_bytes().back(), 0xCC);
  EXPECT_TRUE(p.model().violations().empty()) << violations_of(p.model());
}

TEST(Ds18b20, FirstReadingAfterPowerUpWaitsForTheConversion) {
  // At its power-on 12 bits the probe converts for 750 ms and holds 85 C until then.
  Probe p(R"({"temperature": 19.3})");
  sim::Nanos start = p.board.now();
  ASSERT_TRUE(p.run([] { ReadDS18b20(); }));
  EXPECT_NEAR(SensorDS18b20.Temperature, 19.3, 0.0625 / 2);
  EXPECT_GE(p.board.now() - start, 750 * sim::kMs);
  EXPECT_LT(p.board.now() - start, 800 * sim::kMs);
  EXPECT_EQ(p.model().conversions(), 1u);
  EXPECT_TRUE(p.model().violations().empty()) << violations_of(p.model());
}

TEST(Ds18b20, LowerResolutionConvertsSoonerInCoarserSteps) {
  Probe p(R"({"temperature": 21.3, "resolution": 9})");
  sim::Nanos start = p.board.now();
  ASSERT_TRUE(p.run([] { ReadDS18b20(); }));
  EXPECT_EQ(SensorDS18b20.Temperature, 21.5f);  // 0.5 C steps
  EXPECT_GE(p.board.now() - start, 93750 * sim::kUs);
  EXPECT_LT(p.board.now() - start, 120 * sim::kMs);
}

TEST(Ds18b20, TemperatureFollowsTheScenarioOverTime) {
  Probe p(R"({"temperature": [{"at": "0s", "c": 10.0}, {"at": "100s", "c": 30.0}]})");
  std::vector<float> seen;
  ASSERT_TRUE(p.run([&] {
    for (int i = 0; i < 3; ++i) {
      ReadDS18b20();
      seen.push_back(SensorDS18b20.Temperature);
      HAL_Delay(49000);
    }
  }));
  // Readings at about 0.8 s, 50.6 s and 100.4 s.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NEAR(seen[0], 10.16, 0.1);
  EXPECT_NEAR(seen[1], 20.1, 0.1);
  EXPECT_EQ(seen[2], 30.0f);
  EXPECT_TRUE(p.model().violations().empty()) << violations_of(p.model());
}

struct FailureCase {
  const char* name;
  const char* section;
  std::function<void(sim::Board&)> disturb;
  uint8_t presence;  // what DS18B20_Start reports
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class KeepsLastValue : public ::testing::TestWithParam<FailureCase> {};

TEST_P(KeepsLastValue, WhenTheReadingIsNotConfirmed) {
  const FailureCase& c = GetParam();
  Probe p(c.section);
  SensorDS18b20.Temperature = 17.25f;
  if (c.disturb) c.disturb(p.board);
  uint8_t presence = 0;
  ASSERT_TRUE(p.run([&] {
    ReadDS18b20();
    presence = DS18B20_Start();
  }));
  EXPECT_EQ(SensorDS18b20.Temperature, 17.25f);
  EXPECT_EQ(presence, c.presence);
}

INSTANTIATE_TEST_SUITE_P(
    Ds18b20, KeepsLastValue,
    ::testing::Values(
        // Nobody answers: every read slot returns 1.
        FailureCase{"absent", R"({"present": false})", nullptr, 255},
        // The line is low for good: the bytes read 0, with a matching CRC.
        FailureCase{"shorted", R"({"shorted": true})", nullptr, 255},
        FailureCase{"crc_mismatch", "{}",
                    [](sim::Board& b) { b.device<sim::Ds18b20>()->disturb_next_send(4, 0x01); }, 1},
        FailureCase{"damaged_temperature", "{}",
                    [](sim::Board& b) { b.device<sim::Ds18b20>()->disturb_next_send(0, 0x10); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ds18b20, AbsentProbeLeavesAllOnesInTheRecord) {
  Probe p(R"({"present": false})");
  SensorDS18b20.Temperature = 3.5f;
  ASSERT_TRUE(p.run([] { ReadDS18b20(); }));
  EXPECT_EQ(SensorDS18b20.Temp_low_byte, 0xFF);
  EXPECT_EQ(SensorDS18b20.Temp_high_byte, 0xFF);
  EXPECT_EQ(SensorDS18b20.soft_temp, 0xFFFF);
  EXPECT_EQ(SensorDS18b20.sign_temp, 0xFF00);
  EXPECT_EQ(SensorDS18b20.Temperature, 3.5f);
}

// Slots timed by hand on the processor, as a driver might get them wrong.
void pull_low() {
  Set_Pin_Output(DS_PIN_GPIO_Port, DS_PIN_Pin);
  HAL_GPIO_WritePin(DS_PIN_GPIO_Port, DS_PIN_Pin, GPIO_PIN_RESET);
}
void release() { Set_Pin_Input(DS_PIN_GPIO_Port, DS_PIN_Pin); }

struct BadSlotCase {
  const char* name;
  std::function<void()> slots;  // run after a proper reset and Skip ROM
  const char* expected;         // part of the violation's text
};

void PrintTo(const BadSlotCase& c, std::ostream* os) { *os << c.name; }

class BadSlot : public ::testing::TestWithParam<BadSlotCase> {};

TEST_P(BadSlot, IsRecordedWithItsMeasuredTime) {
  const BadSlotCase& c = GetParam();
  Probe p;
  ASSERT_TRUE(p.run([&] {
    DS18B20_Start();
    DS18B20_Write(DS18B20_CMD_SKIP_ROM);
    c.slots();
  }));
  const auto& v = p.model().violations();
  ASSERT_FALSE(v.empty()) << c.name;
  EXPECT_NE(v.front().what.find(c.expected), std::string::npos) << violations_of(p.model());
}

INSTANTIATE_TEST_SUITE_P(
    Ds18b20, BadSlot,
    ::testing::Values(
        // A 0 held for 50 us, then the next slot at once.
        BadSlotCase{"zero_held_50us",
                    [] {
                      pull_low();
                      delay(50);
                      release();
                      delay(20);
                    },
                    "write slot low 5"},
        // A 1 whose slot lasts only about 50 us.
        BadSlotCase{"one_slot_too_short",
                    [] {
                      for (int i = 0; i < 2; ++i) {
                        pull_low();
                        delay(1);
                        release();
                        delay(45);
                      }
                    },
                    "from falling edge to falling edge, under"},
        BadSlotCase{"zero_held_too_long",
                    [] {
                      pull_low();
                      delay(200);
                      release();
                      delay(5);
                    },
                    "too long for a slot"},
        // A read slot whose start is held past the time the data is valid.
        BadSlotCase{"read_start_held_20us",
                    [] {
                      DS18B20_Write(DS18B20_CMD_READ_SCRATCHPAD);
                      pull_low();
                      delay(20);
                      release();
                      delay(60);
                    },
                    "read slot: the master held the line low 2"},
        // A slot started before the presence phase is over.
        BadSlotCase{"slot_inside_presence_phase",
                    [] {
                      pull_low();
                      delay(480);
                      release();
                      delay(100);
                      pull_low();
                      delay(1);
                      release();
                      delay(60);
                    },
                    "after a reset, under the 480.00 us"},
        // Driving the line high instead of releasing it.
        BadSlotCase{"driven_high",
                    [] {
                      pull_low();
                      delay(1);
                      HAL_GPIO_WritePin(DS_PIN_GPIO_Port, DS_PIN_Pin, GPIO_PIN_SET);
                      delay(60);
                      release();
                    },
                    "line driven high by the master"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ds18b20Scenario, BadFieldsAreRefused) {
  for (const char* section : {R"({"resolution": 8})", R"({"temperature": 130})", R"({"temperature": "warm"})",
                              R"({"temperature": [{"at": "10s", "c": 1}, {"at": "5s", "c": 2}]})",
                              R"({"temperature": [{"at": "10s"}]})", R"({"colour": "red"})"}) {
    EXPECT_THROW(sim::Board b(probe_scenario(section)), sim::ScenarioError) << section;
  }
}

}  // namespace
