// Whole board: the start-up reports both compensated sensors, and their
// readings reach the CSV log and the published telemetry document.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "devices/modem/eg21_modem.h"
#include "unit/board_fixture.h"
#include "unit/storage/sd_fixture.h"

using namespace storage_test;

namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, ',')) out.push_back(f);
  return out;
}

const nlohmann::json* find_member(const nlohmann::json& j, const std::string& key) {
  if (j.is_object()) {
    if (auto it = j.find(key); it != j.end()) return &*it;
    for (const auto& [_, v] : j.items())
      if (auto* p = find_member(v, key)) return p;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (auto* p = find_member(v, key)) return p;
  }
  return nullptr;
}

struct BoardRun {
  std::vector<std::string> lcd;
  std::string csv;
  std::vector<std::string> payloads;
};

BoardRun run_two_cycles(const std::string& patch) {
  ScratchDir dir;
  std::string img = dir.file("card.img");
  nlohmann::json p = nlohmann::json::parse(patch);
  p["sdcard"]["image"] = img;
  sim::Board board(sim::Scenario::defaults().with(p.dump()));
  test::keep_histories(board);
  board.power_on();
  BoardRun out;
  while (board.cycles_started() < 3 && board.now() < 240 * sim::kSec) {
    auto r = board.run_for(500 * sim::kMs);
    EXPECT_EQ(r.reason, sim::StopReason::Limit) << r.message;
    if (r.reason != sim::StopReason::Limit) break;
  }
  out.lcd = board.log().texts("LCD");
  for (const auto& m : board.device<sim::Eg21Modem>()->in_process_broker()->published()) out.payloads.push_back(m.payload);
  out.csv = mtools_read(img, "TData.csv").output;
  return out;
}

bool shown(const BoardRun& r, const std::string& text) {
  for (const auto& l : r.lcd)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(CompensatedSensorsOnBoard, ReadingsReachTheLogAndTheTelemetry) {
  BoardRun r = run_two_cycles("{}");  // 23.45 °C, 45.678 %RH, 101325 Pa; object 36.5 °C, ambient 25 °C
  EXPECT_TRUE(shown(r, "MLX Detected.."));
  EXPECT_TRUE(shown(r, "BME Detected.."));

  std::stringstream lines(r.csv);
  std::string header, record;
  std::getline(lines, header);
  ASSERT_TRUE(std::getline(lines, record)) << r.csv;
  auto f = split(record);
  // The BME and MLX columns follow the date, time, battery and position.
  auto it = std::find(f.begin(), f.end(), "23.45");
  ASSERT_NE(it, f.end()) << record;
  ASSERT_GE(f.end() - it, 5) << record;
  EXPECT_NEAR(std::atof(it[1].c_str()), 45.678, 0.02) << record;
  EXPECT_EQ(it[2], "101.3");
  EXPECT_NEAR(std::atof(it[3].c_str()), 36.5, 0.05) << "object first: " << record;
  EXPECT_NEAR(std::atof(it[4].c_str()), 25.0, 0.05) << record;

  ASSERT_FALSE(r.payloads.empty());
  auto doc = nlohmann::json::parse(r.payloads.front());
  // Numbers are printed with four significant digits.
  struct Member {
    const char* key;
    double value, tolerance;
  };
  for (Member m : {Member{"BME-T", 23.45, 0.006}, Member{"BME-H", 45.678, 0.025}, Member{"BME-P", 101.325, 0.03},
                   Member{"MLX-T", 36.5, 0.05}, Member{"MLX-O", 25.0, 0.05}}) {
    const auto* v = find_member(doc, m.key);
    ASSERT_NE(v, nullptr) << m.key << " in " << r.payloads.front();
    ASSERT_TRUE(v->is_number()) << m.key;
    EXPECT_NEAR(v->get<double>(), m.value, m.tolerance) << m.key;
  }
}

TEST(CompensatedSensorsOnBoard, MissingChipsAreReportedAndTheCycleGoesOn) {
  BoardRun r = run_two_cycles(R"({"bme680": {"present": false}, "mlx90632": {"present": false}})");
  EXPECT_TRUE(shown(r, "MLX not Detected"));
  EXPECT_TRUE(shown(r, "BME not Detected"));
  std::stringstream lines(r.csv);
  std::string header, record;
  std::getline(lines, header);
  ASSERT_TRUE(std::getline(lines, record)) << r.csv;
  EXPECT_NE(record.find(" 0.00, 0.00, 0.00, 0.00, 0.00,"), std::string::npos) << record;
  EXPECT_GE(r.payloads.size(), 2u);
}

}  // namespace
