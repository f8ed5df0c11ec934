// The emulated Cortex-M0 running small probe programs against the same
// microcontroller models the host build uses.
#include <gtest/gtest.h>

#include <string>

#include "board/board.h"
#include "image/chip_core.h"
#include "image/elf_file.h"

namespace {

using sim::kMs;

std::string probe(int variant) { return std::string(PROBE_IMAGE_DIR) + "/probe" + std::to_string(variant) + ".elf"; }

uint32_t ram_word(sim::Board& b, const sim::ElfFile& elf, const char* name) {
  return b.chip()->read_word(elf.symbol(name).value());
}

TEST(ChipCore, TimerInterruptsPreserveTheThreadAndWfiSleeps) {
  sim::Board board;
  board.mcu().nvic.enable(17);  // TIM6
  board.power_on_image(probe(0));
  sim::ElfFile elf = sim::ElfFile::load(probe(0));
  sim::RunResult r = board.run_until(200 * kMs);
  ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message << " " << r.where;
  EXPECT_EQ(ram_word(board, elf, "corrupted"), 0u);
  EXPECT_EQ(ram_word(board, elf, "result"), 0x600Du);
  // The timer keeps running after the program is done: 1 ms periods.
  uint32_t ticks = ram_word(board, elf, "ticks");
  EXPECT_GE(ticks, 195u);
  EXPECT_LE(ticks, 200u);
  sim::ChipImageStats s = board.chip()->stats();
  EXPECT_GE(s.exceptions, ticks);
  EXPECT_GT(s.stack_used, 0u);
  EXPECT_LT(s.stack_used, 256u);
  EXPECT_LT(s.worst_latency, 20 * sim::kUs);
}

TEST(ChipCore, FaultsStopTheRunWithAReason) {
  struct Case {
    int variant;
    const char* message;
  } cases[] = {{1, "interrupts disabled"}, {2, "read of 4 bytes at 0x30000000"}};
  for (const auto& c : cases) {
    sim::Board board;
    board.power_on_image(probe(c.variant));
    sim::RunResult r = board.run_until(100 * kMs);
    EXPECT_EQ(r.reason, sim::StopReason::FatalStop) << c.variant;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    EXPECT_LT(r.time, 10 * kMs) << c.variant;
  }
}

TEST(ChipCore, RefusesWhatIsNotAChipImage) {
  sim::Board board;
  EXPECT_THROW(board.power_on_image("/nonexistent.elf"), sim::ImageError);
  EXPECT_THROW(board.power_on_image("/bin/sh"), sim::ImageError);  // an x86 executable
}

}  // namespace
