// Shared pieces of the I2C sensor tests: the board fixture and the sensor
// models on its board.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/board.h"
#include "devices/adxl/adxl.h"
#include "devices/veml6030/veml6030.h"
#include "devices/vl53l0x/vl53l0x.h"
#include "unit/board_fixture.h"

namespace sensors_test {

using test::violations_of;

class SensorBench : public test::BoardTest {
 protected:
  // The accelerometer model of `part`, or nullptr when not fitted.
  sim::Adxl* adxl(sim::AdxlPart part) {
    for (auto& d : board().devices())
      if (auto* a = dynamic_cast<sim::Adxl*>(d.get()); a && a->name() == (part == sim::AdxlPart::Adxl375 ? "ADXL375" : "ADXL345"))
        return a;
    return nullptr;
  }
  sim::Veml6030* veml_model() { return board().device<sim::Veml6030>(); }
  sim::Vl53l0x* tof_model() { return board().device<sim::Vl53l0x>(); }
};

}  // namespace sensors_test
