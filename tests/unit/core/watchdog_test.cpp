// The simulator never hangs: firmware that spins without touching the
// hardware is stopped by the wall-clock watchdog with the place named, and a
// wait that polls the hardware ends at the virtual-time limit.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/watchdog.h"
#include "main.h"

// Outside an anonymous namespace: the report names functions by their
// exported symbols, as it does for the firmware's.
volatile int never_set = 0;

void spin_without_hardware() {
  while (never_set == 0) {
  }
}

void poll_a_pin_forever() {
  while (HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_13) == GPIO_PIN_RESET) {
  }
}

namespace {

TEST(SimulatorWatchdog, SpinWithoutHardwareIsStoppedAndNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        sim::Watchdog::set_patience(1);
        sim::Board board;
        board.call(spin_without_hardware);
      },
      ::testing::ExitedWithCode(3), "no progress in virtual time(.|\n)*spin_without_hardware");
}

TEST(SimulatorWatchdog, PollingWaitEndsAtTheVirtualLimit) {
  sim::Board board;
  board.mcu().gpioc.drive(13, sim::Drive::Low);
  auto r = board.call(poll_a_pin_forever, 3 * sim::kSec);
  EXPECT_EQ(r.reason, sim::StopReason::Limit);
  EXPECT_EQ(r.time, 3 * sim::kSec);
  EXPECT_NE(r.where.find("poll_a_pin_forever"), std::string::npos) << r.where;
}

}  // namespace
