// The distance sensor: our driver and the board's glue against the VL53L0X
// model, with the chip present, absent, held in shutdown and without target.
#include "Board_Functions.h"
#include "VL53L0X.h"
#include "localvariables.h"
#include "main.h"
#include "unit/sensors/sensor_bench.h"
#include "variables.h"

using sensors_test::SensorBench;
using sensors_test::violations_of;

namespace {

class Tof : public SensorBench {
 protected:
  // The start-up's step: out of shutdown, the boot wait, the bring-up.
  static void bring_up() {
    HAL_GPIO_WritePin(XSHUT_GPIO_Port, XSHUT_Pin, GPIO_PIN_SET);
    HAL_Delay(2);
    Init_TOF_Sensor();
  }
};

TEST_F(Tof, BringUpSetsTheBoardsTimingAndRangesContinuously) {
  make(R"({"vl53l0x":{"mm":[{"at":"0s","mm":412},{"at":"3s","mm":1234.4}]}})");
  uint16_t first = 0, later = 0;
  sim::Nanos first_wait = 0, second_wait = 0;
  run([&] {
    main_function();
    bring_up();
    sim::Nanos t0 = board().now();
    first = ReadTOF();
    first_wait = board().now() - t0;
    t0 = board().now();
    ReadTOF();
    second_wait = board().now() - t0;
    while (board().now() < 3500 * sim::kMs) HAL_Delay(10);
    ReadTOF();  // a measurement that began before the change
    later = ReadTOF();
  });
  EXPECT_EQ(tof.Init_status, 1);
  EXPECT_EQ(first, 412);
  EXPECT_EQ(later, 1234);
  EXPECT_EQ(tof.distance_value, 1234);
  // 250 ms per measurement, one after the other (the 20 ms period is shorter).
  auto* m = tof_model();
  EXPECT_NEAR(m->budget_us(), 250000, 2500);
  EXPECT_LE(first_wait, 251 * sim::kMs);
  EXPECT_NEAR(static_cast<double>(second_wait), 250e6, 3e6);
  EXPECT_EQ(m->peek(0x50), 6) << "pre-range VCSEL period 14";
  EXPECT_EQ(m->peek(0x70), 4) << "final-range VCSEL period 10";
  EXPECT_EQ(m->peek(0x44) << 8 | m->peek(0x45), 32) << "0.25 MCPS in 9.7 fixed point";
  EXPECT_EQ(m->peek(0x89) & 1, 1) << "2.8 V I/O";
  EXPECT_EQ(myTOFsensor.stop_variable, sim::Vl53l0x::kStopVariable);
  EXPECT_TRUE(m->violations().empty()) << violations_of(*m);
}

TEST_F(Tof, AFlaggedResultIsReadAtOnceAndClearedOnTheChip) {
  make();
  sim::Nanos took = 0;
  uint8_t flag_before = 0;
  run([&] {
    main_function();
    bring_up();
    HAL_Delay(300);
    flag_before = tof.Read_tof_flag;
    sim::Nanos t0 = board().now();
    ReadTOF();
    took = board().now() - t0;
  });
  EXPECT_EQ(flag_before, 1) << "the interrupt line rose with the sample";
  EXPECT_EQ(tof.Read_tof_flag, 0);
  EXPECT_LT(took, 2 * sim::kMs);
  EXPECT_EQ(tof_model()->peek(0x13), 0) << "interrupt cleared";
  EXPECT_EQ(tof.distance_value, 412);
}

TEST_F(Tof, NoTargetGivesTheOutOfRangeValue) {
  for (const char* mm : {R"("none")", R"([{"at":"0s","mm":null}])", "2500"}) {
    make(std::string(R"({"vl53l0x":{"mm":)") + mm + "}}");
    run([] {
      main_function();
      bring_up();
      TOF_Distance = ReadTOF();
    });
    EXPECT_EQ(tof.distance_value, 8190) << mm;
    EXPECT_EQ(TOF_Distance, 8190) << mm;
  }
}

// Absent, silent or held in shutdown: the init gives up after its 500 ms
// wait, and every read returns 65535 after 500 ms, cycle after cycle.
TEST_F(Tof, AChipThatDoesNotAnswerTimesOut) {
  struct Case {
    const char* name;
    const char* patch;
    bool raise_xshut;
  };
  for (Case c : {Case{"absent", R"({"vl53l0x":{"present":false}})", true},
                 Case{"nack", R"({"vl53l0x":{"nack":true}})", true},
                 Case{"held_in_shutdown", "{}", false}}) {
    make(c.patch);
    sim::Nanos init_took = 0, read1 = 0, read2 = 0;
    uint16_t d1 = 0, d2 = 0;
    run([&] {
      main_function();
      if (c.raise_xshut) HAL_GPIO_WritePin(XSHUT_GPIO_Port, XSHUT_Pin, GPIO_PIN_SET);
      sim::Nanos t0 = board().now();
      Init_TOF_Sensor();
      init_took = board().now() - t0;
      t0 = board().now();
      d1 = ReadTOF();
      read1 = board().now() - t0;
      t0 = board().now();
      d2 = ReadTOF();
      read2 = board().now() - t0;
    });
    EXPECT_EQ(tof.Init_status, 0) << c.name;
    EXPECT_GE(init_took, 500 * sim::kMs) << c.name;
    EXPECT_LT(init_took, 520 * sim::kMs) << c.name;
    EXPECT_EQ(d1, 65535) << c.name;
    EXPECT_EQ(d2, 65535) << c.name;
    for (sim::Nanos t : {read1, read2}) {
      EXPECT_GE(t, 500 * sim::kMs) << c.name;
      EXPECT_LT(t, 505 * sim::kMs) << c.name;
    }
    EXPECT_TRUE(myTOFsensor.did_timeout) << c.name;
    EXPECT_NE(myTOFsensor.measurement_timing_budget_us, 250000u) << "no settings after a failed init: " << c.name;
  }
}

TEST_F(Tof, AStuckBusEndsInTimeOutsToo) {
  make(R"({"vl53l0x":{"stuck_bus":true}})");
  run([] {
    main_function();
    bring_up();
    ReadTOF();
  });
  EXPECT_EQ(tof.Init_status, 0);
  EXPECT_EQ(tof.distance_value, 65535);
  EXPECT_EQ(myTOFsensor.last_status, HAL_TIMEOUT);
}

TEST_F(Tof, DriverRefusesSettingsTheChipCannotTake) {
  make();
  run([] {
    main_function();
    bring_up();
    EXPECT_FALSE(VL53L0X_setVcselPulsePeriod(&myTOFsensor, VcselPeriodPreRange, 13));
    EXPECT_FALSE(VL53L0X_setVcselPulsePeriod(&myTOFsensor, VcselPeriodPreRange, 20));
    EXPECT_FALSE(VL53L0X_setVcselPulsePeriod(&myTOFsensor, VcselPeriodFinalRange, 6));
    EXPECT_FALSE(VL53L0X_setMeasurementTimingBudget(&myTOFsensor, 19999));
    EXPECT_FALSE(VL53L0X_setSignalRateLimit(&myTOFsensor, -0.1f));
    EXPECT_FALSE(VL53L0X_setSignalRateLimit(&myTOFsensor, 512.0f));
    EXPECT_EQ(VL53L0X_getVcselPulsePeriod(&myTOFsensor, VcselPeriodPreRange), 14);
    EXPECT_EQ(VL53L0X_getMeasurementTimingBudget(&myTOFsensor) / 1000, 249u);
    // A shorter budget is what the chip then takes per measurement.
    EXPECT_TRUE(VL53L0X_setMeasurementTimingBudget(&myTOFsensor, 33000));
  });
  EXPECT_NEAR(tof_model()->budget_us(), 33000, 400);
}

TEST_F(Tof, ModelRecordsAccessesOutsideItsMap) {
  expect_violations();
  make();
  run([] {
    main_function();
    bring_up();
    VL53L0X_readReg(&myTOFsensor, 0x30);
    VL53L0X_writeReg(&myTOFsensor, 0xC0, 0x00);  // model ID is read-only
    VL53L0X_writeReg(&myTOFsensor, 0x00, 0x02);  // back to back while ranging
  });
  EXPECT_EQ(tof_model()->violations().size(), 3u) << violations_of(*tof_model());
}

}  // namespace
