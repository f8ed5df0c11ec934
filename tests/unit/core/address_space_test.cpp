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

// Every word of every block the HAL names reaches one model: nothing the
// firmware can address falls on an unbacked address or across two models.
TEST(AddressSpace, EveryWordOfTheHalsBlocksIsBackedByOneModel) {
  sim::Board board;
  sim::Mcu& m = board.mcu();
  int blocks = 0;
#define CHECK_BLOCK(name, type, base)                                               \
  {                                                                                 \
    uint32_t offset = 0;                                                            \
    sim::Peripheral* first = m.decode(base, &offset);                               \
    EXPECT_NE(first, nullptr) << #name;                                             \
    for (uint32_t at = 0; at < sizeof(type); at += 4)                               \
      EXPECT_EQ(m.decode(base + at, &offset), first) << #name << " + " << at;       \
    ++blocks;                                                                       \
  }
  HAL_REGISTER_BLOCKS(CHECK_BLOCK)
#undef CHECK_BLOCK
  EXPECT_GT(blocks, 20);
  EXPECT_TRUE(m.bus_violations().empty());
}

}  // namespace
