// Shared pieces of the I2C sensor tests: a board from the default world with
// a scenario patch, the sensor models on it, and their violation logs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/board.h"
#include "devices/adxl/adxl.h"
#include "devices/veml6030/veml6030.h"
#include "devices/vl53l0x/vl53l0x.h"

namespace sensors_test {

inline std::string violations_of(const sim::Device& d) {
  std::string s;
  for (const auto& v : d.violations()) s += std::string(d.name()) + " @" + std::to_string(v.time) + ": " + v.what + "\n";
  return s;
}

class SensorBench : public ::testing::Test {
 protected:
  // A fresh board; `patch` is a scenario merge patch (JSON text).
  void make(const std::string& patch = "{}") {
    board_.reset();  // one simulated microcontroller at a time
    board_ = std::make_unique<sim::Board>(sim::Scenario::defaults().with(patch));
  }
  sim::Board& board() {
    if (!board_) make();
    return *board_;
  }
  // Runs `fn` on the processor after the microcontroller set-up.
  void run(const std::function<void()>& fn, sim::Nanos limit = 600 * sim::kSec) {
    auto r = board().call(fn, limit);
    ASSERT_EQ(r.reason, sim::StopReason::Returned) << r.message << " at " << r.where;
  }
  // The accelerometer model of `part`, or nullptr when not fitted.
  sim::Adxl* adxl(sim::AdxlPart part) {
    for (auto& d : board().devices())
      if (auto* a = dynamic_cast<sim::Adxl*>(d.get()); a && a->name() == (part == sim::AdxlPart::Adxl375 ? "ADXL375" : "ADXL345"))
        return a;
    return nullptr;
  }
  sim::Veml6030* veml_model() { return board().device<sim::Veml6030>(); }
  sim::Vl53l0x* tof_model() { return board().device<sim::Vl53l0x>(); }

  std::unique_ptr<sim::Board> board_;
};

}  // namespace sensors_test
