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
// STOP mode. Virtual time advances with the instructions executed at the
// core clock of the moment, at a fixed 1.5 cycles per instruction (a
// Cortex-M0 mix of single-cycle ALU operations, two-cycle loads and stores
// and three-cycle taken branches); instructions are counted as two bytes
// each, per translated block.
// Left out: the process stack (the firmware never uses it), SVC and PendSV,
// the NMI, exact cycle timing and bus wait states, flash programming,
// unaligned-access and other usage faults (reported as a stop, not vectored
// to HardFault).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/elf_file.h"
#include "mcu.h"

struct uc_struct;

namespace sim {

struct ChipImageStats {
  uint64_t instructions = 0;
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

  ChipImageStats stats() const;
  uint32_t read_word(uint32_t address) const;
  uint32_t pc() const;

 private:
  struct Window;
  enum class Stop { None, Budget, Interrupt, ExceptionReturn, Halt };

  void map_memory();
  void sync_time();
  uint64_t instructions_until(Nanos t) const;
  void clip_budget();
  bool exception_due();
  void enter_exception(int irq);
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

  // Time: instructions executed, and how many of them have been turned into virtual time.
  uint64_t executed_ = 0;
  uint64_t synced_ = 0;
  uint64_t half_cycle_remainder_ = 0;
  uint64_t budget_end_ = 0;
  uint64_t blocks_in_run_ = 0;
  bool stop_before_next_block_ = false;
  Stop stop_ = Stop::None;
  uint32_t exc_return_ = 0;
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
