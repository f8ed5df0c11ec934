// Scenario documents against their schema: every mistake is refused with one
// line naming where it came from and the field, and what is valid loads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "scenario/scenario.h"

namespace {

struct BadPatch {
  const char* name;
  const char* patch;
  const char* says;  // the line must contain this
};

void PrintTo(const BadPatch& c, std::ostream* os) { *os << c.name; }

class RefusedScenario : public testing::TestWithParam<BadPatch> {};

TEST_P(RefusedScenario, NamesTheFieldOnOneLine) {
  const BadPatch& c = GetParam();
  try {
    sim::Scenario::defaults().with(c.patch);
    FAIL() << "accepted " << c.patch;
  } catch (const sim::ScenarioError& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind("built-in default: ", 0), 0u) << what;
    EXPECT_NE(what.find(c.says), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schema, RefusedScenario,
    testing::Values(
        BadPatch{"UnknownSection", R"({"sensors": {}})", "/sensors: no such field"},
        BadPatch{"MisspeltField", R"({"sdcard": {"remove_at": "30s"}})", "/sdcard/remove_at: no such field (known: "},
        BadPatch{"NegativeDuration", R"({"run": {"duration": -5}})", "/run/duration: -5 is not a duration"},
        BadPatch{"TwoPointDuration", R"({"run": {"duration": "1.2.3s"}})", "/run/duration: \"1.2.3s\" is not"},
        BadPatch{"ZeroRunDuration", R"({"run": {"duration": "0ms"}})", "/run/duration: \"0ms\" is not a duration above zero"},
        BadPatch{"DurationWithoutUnit", R"({"sdcard": {"removed_at": "30"}})", "/sdcard/removed_at"},
        BadPatch{"NoCycles", R"({"run": {"cycles": 0}})", "/run/cycles: 0 is not"},
        BadPatch{"CyclesAsText", R"({"run": {"cycles": "three"}})", "/run/cycles: \"three\" is not"},
        BadPatch{"NegativeCardSize", R"({"sdcard": {"size_mb": -5}})", "/sdcard/size_mb: -5 is below the least allowed"},
        BadPatch{"AbsurdCardSize", R"({"sdcard": {"size_mb": 4194304}})", "/sdcard/size_mb: 4194304 is above"},
        BadPatch{"UnknownCardType", R"({"sdcard": {"type": "sdhx"}})", "is not one of \"sdhc\""},
        BadPatch{"HugeSeed", R"({"run": {"seed": 18446744073709551615}})", "/run/seed: 18446744073709551615 is too large"},
        BadPatch{"SpanWithoutLength", R"({"supply": {"mains_outages": [{"at": "1s"}]}})",
                 "/supply/mains_outages/0/for: missing"},
        BadPatch{"ExtraFieldInAStep", R"({"adxl375": {"g": [{"at": "0s", "g": [0, 0, 1], "x": 1}]}})",
                 "/adxl375/g/0/x: no such field"},
        BadPatch{"ShortVector", R"({"adxl345": {"g": [0, 1]}})", "/adxl345/g: needs at least 3 entries"},
        BadPatch{"BadStepTime", R"({"veml6030": {"lux": [{"at": "0s", "lux": 1}, {"at": "soon", "lux": 2}]}})",
                 "/veml6030/lux/1/at: \"soon\" is not a duration"},
        BadPatch{"ProbeTooHot", R"({"ds18b20": {"temperature": 200}})", "/ds18b20/temperature: 200 is not"},
        BadPatch{"WrongType", R"({"lcd": {"present": "yes"}})", "/lcd/present: \"yes\" is not true or false"},
        BadPatch{"BadDate", R"({"modem": {"network_time": "2024-13-01 00:00:00"}})", "/modem/network_time"},
        BadPatch{"FaultWithoutCommand", R"({"modem": {"faults": {"error": [{"times": 2}]}}})",
                 "/modem/faults/error/0/command: missing"},
        BadPatch{"HugeReply", R"({"modem": {"faults": {"long_reply": [{"command": "AT", "bytes": 100000000}]}}})",
                 "/modem/faults/long_reply/0/bytes"},
        BadPatch{"NetworkLostWithoutUnit", R"({"wifi": {"faults": {"network_lost_at": "70"}}})",
                 "/wifi/faults/network_lost_at: \"70\" is not a duration"},
        BadPatch{"NetworkLostForNegative", R"({"wifi": {"faults": {"network_lost_for": -1}}})",
                 "/wifi/faults/network_lost_for: -1 is not a duration"},
        BadPatch{"LongSsid", R"({"wifi": {"networks": [{"ssid": "0123456789012345678901234567890123"}]}})",
                 "is longer than 32 characters"}),
    [](const testing::TestParamInfo<BadPatch>& i) { return std::string(i.param.name); });

TEST(Scenario, ParseErrorsNameTheOriginWithoutTheLibrarysPrefix) {
  for (const char* text : {R"({"run": )", R"({"run": {"seed": 1}, "run": {}})", "[1, 2]"}) {
    try {
      sim::Scenario::parse(text, "my.json");
      ADD_FAILURE() << "accepted " << text;
    } catch (const sim::ScenarioError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind("my.json: ", 0), 0u) << what;
      EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
    }
  }
  // A key given twice would otherwise lose the first silently.
  EXPECT_THROW(sim::Scenario::parse(R"({"sdcard": {"fat": 16, "fat": 32}})", "x"), sim::ScenarioError);
}

TEST(Scenario, AcceptsWhatTheModelsRead) {
  // Nulls that mean "never" in a document, steps, "none", false.
  auto sc = sim::Scenario::parse(R"({
    "run": {"duration": null, "cycles": 3, "seed": 0},
    "sdcard": {"removed_at": null, "cut_after_writes": null, "size_mb": 1.5},
    "modem": {"network_time": false, "gnss": {"fix_after": null}},
    "vl53l0x": {"mm": [{"at": "0s", "mm": "none"}, {"at": "1m", "mm": 300}]},
    "ds18b20": {"temperature": [{"at": "0s", "c": -55}, {"at": "1h", "c": 125}]},
    "wifi": {"faults": {"disconnect_at": "5m", "disconnect_for": "0s"}, "sntp": {"utc": ""}}
  })",
                                 "ok.json");
  EXPECT_EQ(sc.origin(), "ok.json");
  EXPECT_FALSE(sc.duration());
  EXPECT_EQ(sc.cycles(), 3u);
  EXPECT_EQ(sc.seed(), 0u);
  // A patch's null is "none"; the merged document is checked.
  auto patched = sim::Scenario::defaults().with(R"({"run": {"duration": null, "cycles": 2}})");
  EXPECT_FALSE(patched.duration());
  EXPECT_EQ(patched.cycles(), 2u);
  EXPECT_EQ(patched.origin(), "built-in default");
}

// A file holds only what differs from the default world: what it leaves out
// is the default scenario's, not each model's own fallback.
TEST(Scenario, FileIsLaidOverTheDefaultWorld) {
  std::string path = testing::TempDir() + "partial_scenario.json";
  std::ofstream(path) << R"({
    // comments as in any scenario
    "run": {"cycles": 2},
    "modem": {"silent": true, "gnss": {"fix_after": null}},
    "vl53l0x": {"mm": null},
    "wifi": {"networks": [{"ssid": "Other"}], "sntp": {"reachable": false}}
  })";
  auto sc = sim::Scenario::load(path);
  auto def = sim::Scenario::defaults();
  EXPECT_EQ(sc.origin(), path);
  // Sections left out, and fields left out of a section given.
  EXPECT_EQ(sc.section("veml6030"), def.section("veml6030"));
  EXPECT_EQ(sc.section("veml6030")["lux"], 320);
  EXPECT_EQ(sc.section("sdcard"), def.section("sdcard"));
  EXPECT_EQ(sc.section("modem")["imei"], def.section("modem")["imei"]);
  EXPECT_EQ(sc.section("modem")["gnss"]["latitude"], def.section("modem")["gnss"]["latitude"]);
  EXPECT_EQ(sc.section("wifi")["sntp"]["sync_time"], def.section("wifi")["sntp"]["sync_time"]);
  // What it gives: a value, a null meaning none (not the model's fallback),
  // a list whole.
  EXPECT_EQ(sc.section("modem")["silent"], true);
  EXPECT_TRUE(sc.section("modem")["gnss"]["fix_after"].is_null());
  EXPECT_TRUE(sc.section("vl53l0x")["mm"].is_null());
  EXPECT_EQ(sc.section("vl53l0x")["nack"], false);
  EXPECT_EQ(sc.section("wifi")["networks"], nlohmann::json::parse(R"([{"ssid": "Other"}])"));
  EXPECT_EQ(sc.section("wifi")["sntp"]["reachable"], false);
  // Cycles given alone end the default's duration.
  EXPECT_EQ(sc.cycles(), 2u);
  EXPECT_FALSE(sc.duration());
  EXPECT_EQ(sc.seed(), 1u);
  EXPECT_EQ(def.with(R"({"run": {"duration": "5m"}})").cycles(), std::nullopt);
  EXPECT_EQ(sc.with(R"({"run": {"duration": "5m"}})").duration(), 300 * sim::kSec);
}

TEST(Scenario, Durations) {
  struct Good {
    const char* text;
    sim::Nanos ns;
  };
  for (auto [text, ns] : {Good{"250ms", 250 * sim::kMs}, Good{"90s", 90 * sim::kSec}, Good{"15m", 900 * sim::kSec},
                          Good{"2min", 120 * sim::kSec}, Good{"1.5h", 5400 * sim::kSec}, Good{"10us", 10 * sim::kUs},
                          Good{"90", 90 * sim::kSec}, Good{"0s", 0}})
    EXPECT_EQ(sim::parse_duration(text), ns) << text;
  for (const char* text : {"", "-5", "1.2.3s", ".5s", "1.s", "5 s", "5sec", "1e3s", "s", "999999999h", "nan"})
    EXPECT_THROW(sim::parse_duration(text), sim::ScenarioError) << text;
}

}  // namespace
