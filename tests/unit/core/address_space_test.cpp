// The microcontroller's address decoder: register objects reach the model
// at their bus address, and an address no model backs is reported.
#include <gtest/gtest.h>

#include "board/board.h"
#include "hal.h"
#include "unit/board_fixture.h"

namespace {

TEST(AddressSpace, RegisterObjectsReachTheModelAtTheirAddress) {
  sim::Board board;
  ASSERT_TRUE(test::runs(board, [] {
    RCC->AHBENR = RCC_AHBENR_GPIOCEN;
    GPIOC->MODER = 1u << (2 * 6);  // PC6 output
    GPIOC->ODR = 1u << 6;
  }));
  EXPECT_EQ(board.mcu().bus_read(HAL_BASE_GPIOC + 0x14, 4) & (1u << 6), 1u << 6);
  EXPECT_TRUE(board.mcu().gpioc.level(6));
  EXPECT_TRUE(board.mcu().bus_violations().empty());
}

TEST(AddressSpace, UnbackedAddressesAreViolations) {
  sim::Board board;
  sim::Mcu& m = board.mcu();
  EXPECT_EQ(m.bus_read(0x40000400, 4), 0u);  // TIM3: not on this board
  m.bus_write(0x50000000, 1, 4);
  ASSERT_EQ(m.bus_violations().size(), 2u);
  EXPECT_NE(m.bus_violations()[0].what.find("0x40000400"), std::string::npos);
  EXPECT_NE(m.bus_violations()[1].what.find("0x50000000"), std::string::npos);
}

}  // namespace
