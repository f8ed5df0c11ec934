// The emulated Cortex-M0 running small probe programs against the same
// microcontroller models the host build uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board.h"
#include "image/chip_core.h"
#include "image/elf_file.h"
#include "image/thumb_timing.h"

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

// A wait on the tick count through a call is passed over; a wait that
// counts its rounds in memory runs them all. Either way the program ends its
// waits at the same timer count, with the same count of rounds, cycles and
// instructions.
TEST(ChipCore, IdleLoopsArePassedOverAsIfTheyHadRun) {
  sim::ElfFile elf = sim::ElfFile::load(probe(3));
  struct Outcome {
    uint32_t spins, ended0, ended1, entry_counts, result;
    sim::ChipImageStats stats;
  } runs[2];
  for (bool pass_over : {true, false}) {
    sim::Board board;
    board.mcu().nvic.enable(17);  // TIM6
    board.power_on_image(probe(3));
    board.chip()->set_pass_over(pass_over);
    sim::RunResult r = board.run_until(100 * kMs);
    ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message << " " << r.where;
    runs[pass_over ? 0 : 1] = {ram_word(board, elf, "spins"), ram_word(board, elf, "ended_at"),
                               board.chip()->read_word(elf.symbol("ended_at").value() + 4),
                               ram_word(board, elf, "entry_counts"), ram_word(board, elf, "result"),
                               board.chip()->stats()};
  }
  const Outcome &on = runs[0], &off = runs[1];
  EXPECT_EQ(on.result, 0x600Du);
  EXPECT_GT(off.spins, 5000u);
  EXPECT_EQ(on.spins, off.spins);
  EXPECT_EQ(on.ended0, off.ended0);
  EXPECT_EQ(on.ended1, off.ended1);
  EXPECT_EQ(on.stats.cycles, off.stats.cycles);
  EXPECT_EQ(on.stats.instructions, off.stats.instructions);
  EXPECT_EQ(on.entry_counts, off.entry_counts);  // each tick's handler started as late
  EXPECT_EQ(off.stats.passed_over_instructions, 0u);
  // Most of the first wait, some 20 ms at 8 MHz: a few rounds run after each tick.
  EXPECT_GT(on.stats.passed_over_instructions, 20'000u);
}

// Where a run is cut into slices (the command line's 100 ms steps, a
// debugger's stops) must not move anything: the timer interrupts fall while
// the probe's thread is busy, each handler returning some cycles after its
// last register access.
TEST(ChipCore, SlicingARunChangesNothing) {
  struct Outcome {
    uint64_t cycles, instructions, exceptions;
    sim::Nanos worst_latency;
    uint32_t ticks;
  };
  auto run = [](sim::Nanos slice) {
    sim::Board board;
    board.mcu().nvic.enable(17);  // TIM6
    board.power_on_image(probe(0));
    sim::ElfFile elf = sim::ElfFile::load(probe(0));
    constexpr sim::Nanos kEnd = 30 * kMs;  // within the thread's busy check
    for (sim::Nanos t = 0; t < kEnd;) {
      t = std::min(t + slice, kEnd);
      sim::RunResult r = board.run_until(t);
      EXPECT_EQ(r.reason, sim::StopReason::Limit) << r.message;
    }
    sim::ChipImageStats s = board.chip()->stats();
    return Outcome{s.cycles, s.instructions, s.exceptions, s.worst_latency, ram_word(board, elf, "ticks")};
  };
  Outcome whole = run(30 * kMs);
  EXPECT_GE(whole.ticks, 25u);
  for (sim::Nanos slice : {kMs + 7, 333 * sim::kUs + 1, 41 * sim::kUs + 3}) {
    Outcome o = run(slice);
    EXPECT_EQ(o.cycles, whole.cycles) << slice;
    EXPECT_EQ(o.instructions, whole.instructions) << slice;
    EXPECT_EQ(o.exceptions, whole.exceptions) << slice;
    EXPECT_EQ(o.worst_latency, whole.worst_latency) << slice;
    EXPECT_EQ(o.ticks, whole.ticks) << slice;
  }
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

// Blocks of Thumb code as the firmware's compiler emits them, with what the
// Cortex-M0's instruction timings make of them.
TEST(ThumbTiming, BlocksCostTheirInstructionsCycles) {
  struct Case {
    const char* what;
    std::vector<uint16_t> code;
    uint16_t instructions, cycles, stalls;
    bool ends_conditional, quiet;
  } cases[] = {
      // ldr r3,[r2]; subs r3,r3,r1; cmp r3,r0; bcc <start>: a tick wait
      {"tick wait", {0x6813, 0x1A5B, 0x4283, 0xD3FB}, 4, 5, 0, true, true},
      // ldrb r2,[r3,#8]; cmp r2,#1; beq <start>: a flag wait
      {"flag wait", {0x7A1A, 0x2A01, 0xD0FC}, 3, 4, 0, true, true},
      // ldr r2,[r3]; str r2,[r3,#4]; b <start>: writes, so no idle loop
      {"loop that stores", {0x681A, 0x605A, 0xE7FC}, 3, 7, 1, false, false},
      // ldm r3!,{r2}; bl: loads and calls, nothing stored
      {"load and call", {0xCB04, 0xF000, 0xF800}, 2, 6, 1, false, true},
      // cpsid i; b: masking interrupts is more than a read
      {"mask", {0xB672, 0xE7FC}, 2, 4, 1, false, false},
      // push {r4,lr}; ldr r2,[pc,#28]; bl: 3 + 2 + 4, literal and call wait for flash
      {"call", {0xB510, 0x4A07, 0xF000, 0xF800, 0x2000}, 3, 9, 2, false, false},
      // pop {r4,pc}: 4 + 1, and the block ends there
      {"return", {0xBD10, 0x2000}, 1, 5, 1, false, true},
      // movs r0,#0; bne <elsewhere>
      {"branch elsewhere", {0x2000, 0xD1F0}, 2, 2, 0, true, true},
      // muls r0,r1; wfi: single-cycle multiplier, WFI ends the block
      {"multiply and wait", {0x4348, 0xBF30, 0x2000}, 2, 3, 0, false, false},
  };
  for (const Case& c : cases) {
    auto bytes = reinterpret_cast<const uint8_t*>(c.code.data());
    sim::BlockCost b = sim::thumb_block_cost(bytes, static_cast<uint32_t>(2 * c.code.size()));
    EXPECT_EQ(b.instructions, c.instructions) << c.what;
    EXPECT_EQ(b.cycles, c.cycles) << c.what;
    EXPECT_EQ(b.stalls, c.stalls) << c.what;
    EXPECT_EQ(b.ends_conditional, c.ends_conditional) << c.what;
    EXPECT_EQ(b.quiet, c.quiet) << c.what;
  }
}

TEST(ChipCore, RefusesWhatIsNotAChipImage) {
  sim::Board board;
  EXPECT_THROW(board.power_on_image("/nonexistent.elf"), sim::ImageError);
  EXPECT_THROW(board.power_on_image("/bin/sh"), sim::ImageError);  // an x86 executable
}

}  // namespace
