// The chip image itself as the processor of the simulated board: the linked
// firmware executed instruction by instruction by the Unicorn engine
// (QEMU's ARM CPU code), with the Cortex-M0 exception model done here, over
// the same microcontroller models the host build uses.
//
// Modelled: 128 KB flash at 0x08000000 (aliased at 0, where the vector table
// is fetched), 16 KB SRAM at 0x20000000, the peripheral and system control
// address ranges routed to Mcu::bus_read/bus_write; reset from the vector
// table; exception entry (eight-word frame, 8-byte alignment with xPSR bit
// 9, EXC_RETURN in LR), return, pre-emption by priority and tail-chaining
// through the NVIC model; PRIMASK; WFI as sleep, and with SCR.SLEEPDEEP as
// STOP mode. Virtual time advances with the core's cycles at the core clock
// of the moment: each block (its start to its first branch, thumb_timing.h)
// is charged its instructions' cycles and the flash wait states of the
// moment as it starts, a conditional branch at its end the taken-branch
// cycles when the next block is not the one that follows it. Once the
// cycles reach the next scheduled event, the models catch up and a due
// interrupt is entered, between two blocks, within the same emulator run.
// Idle spinning is passed over: a loop (of one block or several, calls and
// returns included) that only loads and branches, found twice in a row at
// its start with the same registers and no register access of the models
// in between, can only go on the same way until that next event (the
// models move only at a register access or at the event, and interrupts
// are taken only then). Its remaining whole rounds are counted, cycles and
// instructions, as if they had run, and the block the event falls on is
// the same.
// Left out: the process stack (the firmware never uses it), SVC and PendSV,
// the NMI, wait states on the peripheral buses and of flash reads other
// than literal-pool loads, flash programming,
// unaligned-access and other usage faults (reported as a stop, not vectored
// to HardFault).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/elf_file.h"
#include "image/thumb_timing.h"
#include "mcu.h"

struct uc_struct;

namespace sim {

struct ChipImageStats {
  uint64_t instructions = 0;
  uint64_t cycles = 0;
  uint64_t passed_over_instructions = 0;  // of the instructions, those of idle loops counted without running
  uint32_t stack_reserved = 0;  // bytes between the end of static data and the top of RAM
  uint32_t stack_used = 0;      // high-water mark, from RAM painted at reset
  uint32_t heap_used = 0;       // highest heap address ever written, above the end of static data
  Nanos worst_latency = 0;      // from an interrupt becoming pending to its handler's first instruction
  int worst_latency_irq = 0;
  uint64_t exceptions = 0;
};

class ChipCore {
 public:
  static constexpr uint32_t kFlashBase = 0x08000000, kFlashSize = 128 * 1024;
  static constexpr uint32_t kRamBase = 0x20000000, kRamSize = 16 * 1024;
  static constexpr uint8_t kPaint = 0xA5;

  ChipCore(Mcu& mcu, const ElfFile& image);
  ~ChipCore();
  ChipCore(const ChipCore&) = delete;
  ChipCore& operator=(const ChipCore&) = delete;

  // Power-on reset: flash programmed, RAM painted, SP and PC from the vector table.
  void reset();
  RunResult run_until(Nanos limit);
  // Every loop iteration run one by one (the outputs are the same either way).
  void set_pass_over(bool on) { pass_over_ = on; }

  ChipImageStats stats() const;

  // Debugging (the GDB stub). Breakpoints stop before the instruction at
  // their address, watchpoints after the access that touched their bytes,
  // a step after one instruction (or at a handler's first, when an exception
  // is entered first); run_until then returns early with debug_stop() set.
  // Stopping inside a block and going on from there charges the same cycles
  // as running through, so a debugged run's outputs are those of any other.
  enum class DebugStop { None, Breakpoint, Watchpoint, Step };
  void enable_debugging();
  void set_breakpoint(uint32_t address, bool on);
  void set_watchpoint(uint32_t address, uint32_t length, bool reads, bool writes, bool on);
  void request_step() { step_ = true; }
  DebugStop debug_stop() const { return debug_stop_; }
  uint32_t watch_hit() const { return watch_hit_; }
  void clear_debug_stop() { debug_stop_ = DebugStop::None; }
  // r0-r15 as 0-15, xPSR as 16.
  uint32_t debug_reg(int n) const;
  void set_debug_reg(int n, uint32_t v);
  // Flash and RAM only: a peripheral read has effects of its own.
  bool read_memory(uint32_t address, uint8_t* out, uint32_t length) const;
  bool write_memory(uint32_t address, const uint8_t* in, uint32_t length);
  uint32_t read_word(uint32_t address) const;
  uint32_t pc() const;

 private:
  struct Window;
  enum class Stop { None, Budget, Halt, Debug };

  void map_memory();
  void sync_time();
  uint64_t cycle_at(Nanos t) const;
  const BlockCost& block_cost(uint32_t address);
  void pass_over_loop(uint32_t at, const BlockCost& cost);
  void start_round();
  void read_loop_regs(uint32_t* out) const;
  void resolve_branch(uint32_t next);
  void clip_budget();
  void set_budget();
  bool at_boundary(uint32_t at);
  void take_exceptions(uint32_t pc);
  bool exception_due();
  void enter_exception(int irq, uint32_t return_pc);
  bool return_from_exception(uint32_t exc_return);
  void sleep(bool deep);
  void note_pending();
  RunResult finish(StopReason reason, std::string message);
  uint32_t reg(int id) const;
  void set_reg(int id, uint32_t v);

  static uint64_t mmio_read(uc_struct* uc, uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* user);
  static void on_block(uc_struct* uc, uint64_t address, uint32_t size, void* user);
  static void on_interrupt(uc_struct* uc, uint32_t intno, void* user);

  Mcu& mcu_;
  const ElfFile& image_;
  uc_struct* uc_ = nullptr;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::vector<std::unique_ptr<Window>> windows_;

  // Time: cycles executed, and how many of them have been turned into virtual time.
  uint64_t executed_ = 0;
  uint64_t synced_ = 0;
  uint64_t cycle_remainder_ = 0;
  uint64_t budget_end_ = 0;
  uint64_t instructions_ = 0;
  uint64_t passed_over_ = 0;
  uint32_t wait_states_ = 0;     // flash wait states, as set at the last synchronisation
  bool prefetch_ = false;
  uint32_t fallthrough_ = 0;     // where the last block goes on if its conditional branch is not taken; 0: none
  std::vector<BlockCost> costs_;  // per halfword of flash, by block start
  BlockCost other_cost_;         // a block outside flash, worked out each time
  // The idle-loop pass-over: the place watched as a loop's start, and the
  // state of the round under way since the program was last there.
  bool pass_over_ = true;
  uint32_t loop_at_ = 0;
  uint64_t loop_executed_ = 0, loop_instructions_ = 0;
  uint32_t loop_blocks_ = 0;
  bool loop_quiet_ = false;
  bool loop_regs_taken_ = false;
  uint32_t loop_regs_[17] = {};
  Nanos limit_ = 0;
  uint32_t stop_pc_ = 0;
  bool stop_before_next_block_ = false;
  Stop stop_ = Stop::None;
  // Debugging.
  bool debugging_ = false;
  bool step_ = false;
  bool stepped_ = false;
  uint64_t step_exceptions_ = 0;
  bool resume_mid_block_ = false;
  DebugStop debug_stop_ = DebugStop::None;
  uint32_t watch_hit_ = 0;
  std::vector<uint32_t> breakpoints_;
  struct Watch {
    uint32_t address, length;
    bool reads, writes;
  };
  std::vector<Watch> watchpoints_;
  bool watch_pending_ = false;
  uint32_t block_at_ = 0, block_size_ = 0;  // the block last charged
  uint32_t translation_end_ = 0;             // where the emulator's last translated block ended
  void debug_halt(DebugStop why);
  void refund_rest_of_block(uint32_t pc);
  static void on_code(uc_struct* uc, uint64_t address, uint32_t size, void* user);
  static void on_access(uc_struct* uc, int type, uint64_t address, int size, int64_t value, void* user);
  std::string fault_;
  bool asleep_ = false;
  bool deep_ = false;
  bool halted_ = false;
  RunResult last_;

  std::vector<int> active_;                  // exceptions being handled, innermost last
  std::vector<Nanos> pending_since_;          // per exception number, kNever when not pending
  uint64_t exceptions_ = 0;
  Nanos worst_latency_ = 0;
  int worst_latency_irq_ = 0;
  uint32_t heap_start_ = 0;
  uint32_t stack_top_ = 0;
};

}  // namespace sim
