#include "image/chip_core.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kScbScr = 0xE000ED10;
constexpr uint32_t kScrSleepDeep = 1u << 2;
constexpr uint16_t kWfi = 0xBF30;
constexpr uint16_t kBranchToSelf = 0xE7FE;
constexpr uint32_t kThumbBit = 1u << 24;
constexpr uint32_t kFramePadBit = 1u << 9;
constexpr uint32_t kFrameBytes = 32;
// Exception entry takes 16 cycles with zero-wait-state memory (Cortex-M0
// TRM, DDI 0432C, "Interrupt latency"); the return's unstacking as long. The
// vector fetch waits for flash too.
constexpr uint64_t kExceptionCycles = 16;
// Straight-line code longer than this is charged in pieces.
constexpr uint32_t kLongestBlock = 256;
// The most blocks a loop's round may run and still be watched as one.
constexpr uint32_t kLongestLoop = 64;
constexpr int kLoopRegs[17] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                               UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                               UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                               UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK};

// The address ranges routed to the register models: APB, AHB, the GPIO
// ports on their own bus, and the core's system control space.
struct Range {
  uint32_t base, size;
};
constexpr Range kMmioRanges[] = {
    {0x40000000, 0x8000}, {0x40010000, 0x8000}, {0x40020000, 0x4000}, {0x48000000, 0x2000}, {0xE000E000, 0x1000}};

std::string hex(uint64_t v) {
  char t[20];
  std::snprintf(t, sizeof t, "0x%08llX", static_cast<unsigned long long>(v));
  return t;
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw ImageError(std::string(what) + ": " + uc_strerror(e));
}

}  // namespace

struct ChipCore::Window {
  ChipCore* core;
  uint32_t base;
};

ChipCore::ChipCore(Mcu& mcu, const ElfFile& image)
    : mcu_(mcu),
      image_(image),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, kPaint),
      costs_(kFlashSize / 2),
      pending_since_(33, kNever) {
  check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "starting the CPU emulator");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "selecting the Cortex-M0");
  map_memory();
  reset();
}

ChipCore::~ChipCore() {
  if (uc_) uc_close(uc_);
}

void ChipCore::map_memory() {
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "mapping flash");
  // Boot from main flash: the vector table is fetched through the alias at 0.
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "mapping the boot alias");
  check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "mapping RAM");
  for (const Range& r : kMmioRanges) {
    windows_.push_back(std::make_unique<Window>(Window{this, r.base}));
    check(uc_mmio_map(uc_, r.base, r.size, &ChipCore::mmio_read, windows_.back().get(), &ChipCore::mmio_write,
                      windows_.back().get()),
          "mapping peripherals");
  }
  // Loading EXC_RETURN into PC jumps here; the interrupt hook catches it first.
  check(uc_mem_map(uc_, 0xFFFFF000, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "mapping the exception-return page");
  uc_hook h;
  check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&ChipCore::on_block), this, 1, 0), "hooks");
  check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&ChipCore::on_interrupt), this, 1, 0), "hooks");
  auto invalid = +[](uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t, void* user) -> bool {
    auto* self = static_cast<ChipCore*>(user);
    const char* kind = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? "instruction fetch"
                       : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "write"
                                                                                    : "read";
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    self->fault_ = std::string("hard fault: ") + kind + " of " + std::to_string(size) + " bytes at " + hex(address) +
                   " (pc " + hex(pc) + ")";
    return false;
  };
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid), this, 1, 0), "hooks");
}

void ChipCore::reset() {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  for (const auto& s : image_.segments()) {
    if (s.address < kFlashBase || s.address - kFlashBase + s.bytes.size() > kFlashSize)
      throw ImageError("the image places " + std::to_string(s.bytes.size()) + " bytes at " + hex(s.address) +
                       ", outside the chip's flash");
    std::memcpy(flash_.data() + (s.address - kFlashBase), s.bytes.data(), s.bytes.size());
  }
  std::fill(ram_.begin(), ram_.end(), kPaint);
  uint32_t sp = read_word(kFlashBase), entry = read_word(kFlashBase + 4);
  if (sp < kRamBase || sp > kRamBase + kRamSize || (sp & 3))
    throw ImageError("the image's initial stack pointer " + hex(sp) + " is not in RAM");
  if (!(entry & 1) || entry - 1 < kFlashBase || entry - 1 >= kFlashBase + kFlashSize)
    throw ImageError("the image's reset vector " + hex(entry) + " is not Thumb code in flash");
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_PC, entry & ~1u);
  uint32_t primask = 0;
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &primask);
  stack_top_ = sp;
  heap_start_ = kRamBase;
  for (const char* name : {"_heap_start", "end", "_end", "_ebss"})
    if (auto a = image_.symbol(name)) {
      heap_start_ = *a;
      break;
    }
  executed_ = synced_ = cycle_remainder_ = budget_end_ = instructions_ = passed_over_ = 0;
  fallthrough_ = loop_at_ = wait_states_ = translation_end_ = block_at_ = block_size_ = 0;
  prefetch_ = false;
  std::fill(costs_.begin(), costs_.end(), BlockCost{});
  while (!active_.empty()) {  // a reset under the debugger: the handlers running end with it
    mcu_.nvic.end(active_.back());
    active_.pop_back();
  }
  std::fill(pending_since_.begin(), pending_since_.end(), kNever);
  exceptions_ = 0;
  worst_latency_ = 0;
  asleep_ = deep_ = halted_ = false;
  last_ = RunResult{};
}

uint32_t ChipCore::reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void ChipCore::set_reg(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }

uint32_t ChipCore::pc() const { return reg(UC_ARM_REG_PC); }

uint32_t ChipCore::read_word(uint32_t address) const {
  uint32_t v = 0;
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize - 4)
    std::memcpy(&v, flash_.data() + (address - kFlashBase), 4);
  else if (address < kFlashSize - 4)
    std::memcpy(&v, flash_.data() + address, 4);
  else if (address >= kRamBase && address - kRamBase <= kRamSize - 4)
    std::memcpy(&v, ram_.data() + (address - kRamBase), 4);
  return v;
}

void ChipCore::sync_time() {
  uint64_t d = executed_ - synced_;
  synced_ = executed_;
  if (!d) return;
  uint64_t hz = mcu_.rcc.hclk_hz();
  if (!hz) hz = Rcc::kHsiHz;
  cycle_remainder_ += d * 1'000'000'000ull;
  Nanos ns = cycle_remainder_ / hz;
  cycle_remainder_ %= hz;
  mcu_.sched.advance_to(mcu_.sched.now() + ns);
  note_pending();
  wait_states_ = mcu_.flash.latency();
  prefetch_ = mcu_.flash.read(FlashInterface::kAcr) & FlashInterface::kAcrPrftbs;
}

void ChipCore::note_pending() {
  Nvic& nvic = mcu_.nvic;
  if (!nvic.anything_pending()) return;
  Nanos now = mcu_.sched.now();
  if (nvic.is_pending(Nvic::kSysTick) && pending_since_[0] == kNever) pending_since_[0] = now;
  // Only the lines pending and enabled, from the registers that show them.
  for (uint32_t ready = nvic.read(Nvic::kIspr) & nvic.read(Nvic::kIser); ready; ready &= ready - 1) {
    Nanos& since = pending_since_[__builtin_ctz(ready) + 1];
    if (since == kNever) since = now;
  }
}

// The cycle count at which virtual time reaches `t`: the last synchronised
// count plus the fewest cycles c with now + (carry + c * 1e9) / hz >= t.
// Counted from there and with the carry, a budget is the same wherever the
// run was last synchronised (a slice's end, a debugger's stop) and whenever
// it is set (after an exception entry or return, cycles not yet synchronised).
uint64_t ChipCore::cycle_at(Nanos t) const {
  Nanos now = mcu_.sched.now();
  uint64_t hz = mcu_.rcc.hclk_hz() ? mcu_.rcc.hclk_hz() : Rcc::kHsiHz;
  uint64_t span = t > now ? t - now : 0;
  if (span > kSec) span = kSec;  // keeps the product in range; the run goes on in further slices
  uint64_t need = span * hz;
  if (need <= cycle_remainder_) return synced_;
  return synced_ + (need - cycle_remainder_ + 999'999'999ull) / 1'000'000'000ull;
}

const BlockCost& ChipCore::block_cost(uint32_t address) {
  if (address >= kFlashBase && address - kFlashBase < kFlashSize) {
    BlockCost& c = costs_[(address - kFlashBase) / 2];
    if (!c.size) {
      uint32_t room = std::min(kFlashBase + kFlashSize - address, kLongestBlock);
      c = thumb_block_cost(flash_.data() + (address - kFlashBase), room);
    }
    return c;
  }
  uint8_t code[kLongestBlock];
  uint32_t room = kLongestBlock;
  while (room && uc_mem_read(uc_, address, code, room) != UC_ERR_OK) room /= 2;
  other_cost_ = thumb_block_cost(code, room);
  return other_cost_;
}

// The previous block ended in a conditional branch: taken unless this block follows it.
void ChipCore::resolve_branch(uint32_t next) {
  if (fallthrough_ && next != fallthrough_) executed_ += kTakenBranchExtra + wait_states_;
  fallthrough_ = 0;
}

// Idle loops: a place the program comes back to (the target of a backward
// branch, call or return) with nothing but core registers changed on the way
// since its last visit: no store, no register access of the models (each
// marks the round as not quiet), no exception, no event due. Found so with the same registers twice in a row,
// the program stands where it stood a round before, in the same memory and
// models, and can only go round the same way until the next event: its
// remaining whole rounds up to that event are counted, cycles and
// instructions, as if they had run.
// Asked at every block: inlined there.
[[gnu::always_inline]] inline void ChipCore::pass_over_loop(uint32_t at, const BlockCost& cost) {
  if (at != loop_at_) {
    // A loop already under watch keeps its place while its round stays short and quiet.
    bool watching = loop_at_ && loop_quiet_ && loop_blocks_ < kLongestLoop;
    if (!watching && at <= block_at_) {
      loop_at_ = at;
      // A block that branched back to itself starts its round here.
      loop_regs_taken_ = at == block_at_ && cost.quiet;
      if (loop_regs_taken_) read_loop_regs(loop_regs_);
      start_round();
    } else {
      ++loop_blocks_;
    }
    loop_quiet_ &= cost.quiet;
    return;
  }
  if (loop_quiet_ && executed_ < budget_end_) {
    uint32_t now[17];
    read_loop_regs(now);
    if (loop_regs_taken_ && std::memcmp(now, loop_regs_, sizeof now) == 0) {
      // The run stops at the first block entry at or past the budget: every
      // round whose end comes before it is counted here; the one it falls
      // in runs.
      uint64_t per = executed_ - loop_executed_, instructions = instructions_ - loop_instructions_;
      uint64_t rounds = (budget_end_ - executed_ - 1) / per;
      executed_ += rounds * per;
      instructions_ += rounds * instructions;
      passed_over_ += rounds * instructions;
    }
    std::memcpy(loop_regs_, now, sizeof now);
    loop_regs_taken_ = true;
  } else {
    loop_regs_taken_ = false;
  }
  start_round();
  loop_quiet_ = cost.quiet;
}

void ChipCore::read_loop_regs(uint32_t* out) const {
  void* ptrs[17];
  for (int i = 0; i < 17; ++i) ptrs[i] = &out[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kLoopRegs), ptrs, 17);
}

void ChipCore::start_round() {
  loop_executed_ = executed_;
  loop_instructions_ = instructions_;
  loop_blocks_ = 0;
  loop_quiet_ = true;
}

// A register access may have scheduled something sooner than the slice's end.
void ChipCore::clip_budget() {
  Nanos next = mcu_.sched.next_time();
  if (next != kNever) budget_end_ = std::min(budget_end_, cycle_at(next));
}

bool ChipCore::exception_due() {
  // Asked at every register access: PRIMASK is read from the core only when
  // something is pending that it could be holding off.
  if (!mcu_.nvic.anything_pending()) return false;
  mcu_.nvic.set_primask(reg(UC_ARM_REG_PRIMASK) & 1);
  return mcu_.nvic.next_to_take() != Nvic::kNone;
}

uint64_t ChipCore::mmio_read(uc_struct*, uint64_t offset, unsigned size, void* user) {
  auto* w = static_cast<Window*>(user);
  ChipCore& c = *w->core;
  c.loop_quiet_ = false;  // the models may have moved: no loop through here is idle
  c.sync_time();
  uint32_t v = c.mcu_.bus_read(w->base + static_cast<uint32_t>(offset), size);
  c.note_pending();
  c.clip_budget();
  c.stop_before_next_block_ |= c.exception_due();
  return v;
}

void ChipCore::mmio_write(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* w = static_cast<Window*>(user);
  ChipCore& c = *w->core;
  c.loop_quiet_ = false;
  c.sync_time();
  c.mcu_.bus_write(w->base + static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
  c.note_pending();
  c.clip_budget();
  c.stop_before_next_block_ |= c.exception_due();
}

void ChipCore::on_block(uc_struct* uc, uint64_t address, uint32_t size, void* user) {
  auto* c = static_cast<ChipCore*>(user);
  auto at = static_cast<uint32_t>(address);
  // The emulator went on in a block already charged (it cut its translation
  // short there): nothing to charge, and no boundary.
  if (at == c->translation_end_ && at > c->block_at_ && at < c->block_at_ + c->block_size_) {
    c->translation_end_ = at + size;
    return;
  }
  c->resolve_branch(at);
  // Register accesses ask for a stop, and time runs out, inside blocks; both
  // are dealt with here, before the next block runs.
  if (c->resume_mid_block_) {
    c->resume_mid_block_ = false;  // the block's start was a boundary already, before the stop
  } else if (c->stop_before_next_block_ || c->executed_ >= c->budget_end_) {
    c->stop_before_next_block_ = false;
    if (!c->at_boundary(at)) return;
  }
  const BlockCost& cost = c->block_cost(at);
  // The chip's fatal loop: a branch to itself with interrupts masked can never end.
  if (cost.size == 2 && at >= kFlashBase && at < kFlashBase + kFlashSize) {
    uint16_t insn = 0;
    std::memcpy(&insn, c->flash_.data() + (at - kFlashBase), 2);
    if (insn == kBranchToSelf && (c->reg(UC_ARM_REG_PRIMASK) & 1)) {
      c->fault_ = "processor waits with interrupts disabled";
      c->stop_ = Stop::Halt;
      uc_emu_stop(uc);
      return;
    }
  }
  uint64_t cycles = cost.cycles + c->wait_states_ * (c->prefetch_ ? cost.stalls : cost.fetch_words);
  c->translation_end_ = at + size;
  bool watched = c->debugging_ && (c->step_ || !c->breakpoints_.empty() || !c->watchpoints_.empty());
  if (c->pass_over_ && !watched) c->pass_over_loop(at, cost);
  else c->loop_at_ = 0;
  c->block_at_ = at;
  c->block_size_ = cost.size;
  c->executed_ += cycles;
  c->instructions_ += cost.instructions;
  if (cost.ends_conditional) c->fallthrough_ = at + cost.size;
}

void ChipCore::on_interrupt(uc_struct* uc, uint32_t intno, void* user) {
  auto* c = static_cast<ChipCore*>(user);
  uint32_t pc = c->reg(UC_ARM_REG_PC);
  if (intno == 8) {  // EXC_RETURN loaded into PC
    // Unstacked here, the run going on from the thread's or the outer
    // handler's place; a pending exception is tail-chained.
    if (!c->return_from_exception(pc | 1u)) {
      c->stop_ = Stop::Halt;
      uc_emu_stop(uc);
      return;
    }
    c->take_exceptions(c->reg(UC_ARM_REG_PC));
    return;
  }
  c->fault_ = (intno == 2 ? std::string("supervisor call, which this firmware never makes")
                          : "processor exception " + std::to_string(intno)) +
              " at pc " + hex(pc);
  c->stop_ = Stop::Halt;
  uc_emu_stop(uc);
}

// Between two blocks, once the time budget is spent or a register access
// made an interrupt takeable: the models catch up, and a due exception is
// entered before the block at `at` runs (false: the block does not run).
bool ChipCore::at_boundary(uint32_t at) {
  sync_time();
  loop_at_ = 0;
  if (exception_due()) {
    take_exceptions(at);
    return false;
  }
  if (mcu_.sched.now() >= limit_) {
    stop_ = Stop::Budget;
    stop_pc_ = at;
    uc_emu_stop(uc_);
    return false;
  }
  set_budget();
  return true;
}

// Enters every exception that is due, the most urgent last (it runs first),
// the first returning to `pc`. In a hook the emulator's PC register is not
// the place the program stands; after a write it is what was written.
void ChipCore::take_exceptions(uint32_t pc) {
  while (stop_ != Stop::Halt && exception_due()) {
    enter_exception(mcu_.nvic.next_to_take(), pc);
    pc = reg(UC_ARM_REG_PC);
  }
  if (stop_ == Stop::Halt) uc_emu_stop(uc_);
  set_budget();
}

void ChipCore::set_budget() {
  Nanos deadline = std::min(mcu_.sched.next_time(), limit_);
  // An interrupt held off by PRIMASK is taken soon after it is unmasked.
  if (mcu_.nvic.anything_pending()) deadline = std::min(deadline, mcu_.sched.now() + 2 * kUs);
  budget_end_ = std::max(synced_ + 1, cycle_at(deadline));
}

void ChipCore::enter_exception(int irq, uint32_t return_pc) {
  Nanos now = mcu_.sched.now();
  Nanos& since = pending_since_[irq + 1];
  if (since != kNever) {
    if (now - since > worst_latency_) {
      worst_latency_ = now - since;
      worst_latency_irq_ = irq;
    }
    since = kNever;
  }
  // One call to the emulator each way: taken thousands of times a virtual second.
  static const int kSaved[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  uint32_t saved[8];
  void* to[8];
  for (int i = 0; i < 8; ++i) to[i] = &saved[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kSaved), to, 8);
  uint32_t sp = saved[6];
  uint32_t xpsr = (saved[7] & 0xF0000000u) | kThumbBit |
                  (active_.empty() ? 0u : static_cast<uint32_t>(active_.back() + 16));
  uint32_t frame = sp - kFrameBytes;
  if (frame & 4) {
    frame -= 4;
    xpsr |= kFramePadBit;
  }
  if (frame < kRamBase || frame + kFrameBytes > kRamBase + kRamSize) {
    fault_ = "stack overflow: exception frame at " + hex(frame) + " is outside RAM";
    stop_ = Stop::Halt;
    return;
  }
  const uint32_t words[8] = {saved[0], saved[1], saved[2], saved[3], saved[4], saved[5], return_pc & ~1u, xpsr};
  std::memcpy(ram_.data() + (frame - kRamBase), words, sizeof words);
  uint32_t vector = read_word(static_cast<uint32_t>((irq + 16) * 4));
  if (!(vector & 1)) {
    fault_ = "exception " + std::to_string(irq + 16) + " has no Thumb handler in the vector table";
    stop_ = Stop::Halt;
    return;
  }
  static const int kEntry[3] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
  // PC's bit 0 keeps the emulator in Thumb state.
  uint32_t entry[3] = {frame, active_.empty() ? 0xFFFFFFF9u : 0xFFFFFFF1u, vector};
  void* from[3] = {&entry[0], &entry[1], &entry[2]};
  uc_reg_write_batch(uc_, const_cast<int*>(kEntry), from, 3);
  mcu_.nvic.begin(irq);
  active_.push_back(irq);
  ++exceptions_;
  fallthrough_ = translation_end_ = loop_at_ = 0;
  executed_ += kExceptionCycles + wait_states_;
}

bool ChipCore::return_from_exception(uint32_t exc_return) {
  if (active_.empty()) {
    fault_ = "exception return " + hex(exc_return) + " in thread mode";
    return false;
  }
  if (exc_return != 0xFFFFFFF9u && exc_return != 0xFFFFFFF1u) {
    fault_ = "exception return " + hex(exc_return) + " to the process stack, which this firmware never uses";
    return false;
  }
  uint32_t frame = reg(UC_ARM_REG_SP);
  if (frame < kRamBase || frame + kFrameBytes > kRamBase + kRamSize) {
    fault_ = "exception return with the stack at " + hex(frame) + ", outside RAM";
    return false;
  }
  uint32_t w[8];
  std::memcpy(w, ram_.data() + (frame - kRamBase), sizeof w);
  static const int kRestored[9] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,         UC_ARM_REG_R3, UC_ARM_REG_R12,
                                   UC_ARM_REG_LR, UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC, UC_ARM_REG_SP};
  uint32_t restored[9] = {w[0], w[1], w[2], w[3], w[4], w[5], w[7] & 0xF0000000u, w[6] | 1u,
                          frame + kFrameBytes + ((w[7] & kFramePadBit) ? 4 : 0)};
  void* from[9];
  for (int i = 0; i < 9; ++i) from[i] = &restored[i];
  uc_reg_write_batch(uc_, const_cast<int*>(kRestored), from, 9);
  int irq = active_.back();
  active_.pop_back();
  mcu_.nvic.end(irq);
  fallthrough_ = translation_end_ = loop_at_ = 0;
  executed_ += kExceptionCycles;
  return true;
}

RunResult ChipCore::finish(StopReason reason, std::string message) {
  last_.reason = reason;
  last_.time = mcu_.sched.now();
  last_.message = std::move(message);
  char where[24];
  std::snprintf(where, sizeof where, "pc 0x%08X", pc());
  last_.where = where;
  if (reason != StopReason::Limit) halted_ = true;
  if (debug_stop_ == DebugStop::None) block_at_ = block_size_ = 0;
  return last_;
}

RunResult ChipCore::run_until(Nanos limit) {
  if (halted_) return last_;
  Scheduler& sched = mcu_.sched;
  for (;;) {
    if (asleep_) {
      if (mcu_.nvic.anything_pending()) {
        asleep_ = false;
        if (deep_) mcu_.rcc.wake_from_stop();
        continue;
      }
      Nanos next = sched.next_time();
      if (next == kNever)
        return finish(StopReason::Deadlock, deep_ ? "asleep in STOP mode with no wake-up source left"
                                                  : "processor waits with nothing left that could wake it");
      if (next > limit) {
        sched.advance_to(limit);
        return finish(StopReason::Limit, "virtual-time limit reached");
      }
      sched.advance_to(next);
      note_pending();
      continue;
    }
    limit_ = limit;
    stepped_ = false;
    step_exceptions_ = exceptions_;
    take_exceptions(pc());
    if (stop_ == Stop::Halt) return finish(StopReason::FatalStop, fault_);
    if (sched.now() >= limit) return finish(StopReason::Limit, "virtual-time limit reached");

    set_budget();
    loop_at_ = 0;
    stop_ = Stop::None;
    debug_stop_ = DebugStop::None;
    fault_.clear();
    stop_before_next_block_ = false;
    uint32_t start = pc() | 1u;
    uc_err err = uc_emu_start(uc_, start, 0xFFFFFFFFu, 0, 0);
    // Stopped before the block at stop_pc_: the emulator's PC register may
    // still hold an address in the block before (a code hook syncs it).
    if (stop_ == Stop::Budget) set_reg(UC_ARM_REG_PC, stop_pc_ | 1u);
    if (stop_ == Stop::Debug) refund_rest_of_block(pc());
    sync_time();
    if (err != UC_ERR_OK) {
      if (fault_.empty()) fault_ = std::string("hard fault: ") + uc_strerror(err) + " at pc " + hex(pc());
      return finish(StopReason::FatalStop, fault_);
    }
    switch (stop_) {
      case Stop::Halt:
        return finish(StopReason::FatalStop, fault_);
      case Stop::Budget:
        stop_ = Stop::None;
        break;
      case Stop::Debug:
        stop_ = Stop::None;
        return finish(StopReason::Limit, "stopped for the debugger");
      case Stop::None: {
        uint32_t at = pc();
        uint16_t insn = 0;
        if (at >= kFlashBase + 2 && at - kFlashBase <= kFlashSize)
          std::memcpy(&insn, flash_.data() + (at - 2 - kFlashBase), 2);
        if (insn != kWfi) return finish(StopReason::FatalStop, "the processor stopped at pc " + hex(at));
        uint32_t offset = 0;
        bool deep = mcu_.decode(kScbScr, &offset) && (mcu_.bus_read(kScbScr, 4) & kScrSleepDeep);
        asleep_ = true;
        deep_ = deep;
        if (deep) mcu_.rcc.enter_stop();
        break;
      }
    }
  }
}

void ChipCore::enable_debugging() {
  if (debugging_) return;
  debugging_ = true;
  uc_hook h;
  // Bounded to the program in flash and to RAM: a hook over the whole
  // address space has every page's translations dropped, seconds of work.
  check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&ChipCore::on_code), this, kFlashBase,
                    kFlashBase + kFlashSize - 1),
        "hooks");
  check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&ChipCore::on_access),
                    this, kRamBase, kRamBase + kRamSize - 1),
        "hooks");
}

void ChipCore::set_breakpoint(uint32_t address, bool on) {
  std::erase(breakpoints_, address & ~1u);
  if (on) breakpoints_.push_back(address & ~1u);
}

void ChipCore::set_watchpoint(uint32_t address, uint32_t length, bool reads, bool writes, bool on) {
  std::erase_if(watchpoints_, [&](const Watch& w) {
    return w.address == address && w.length == length && w.reads == reads && w.writes == writes;
  });
  if (on) watchpoints_.push_back({address, length, reads, writes});
}

void ChipCore::debug_halt(DebugStop why) {
  debug_stop_ = why;
  stop_ = Stop::Debug;
  step_ = false;
  uc_emu_stop(uc_);
}

// Stopped inside the block last charged: what it has not run yet is run
// (and charged) again from here, so it is given back, and the place it goes
// on from is no new boundary.
void ChipCore::refund_rest_of_block(uint32_t at) {
  if (!block_size_ || at < block_at_ || at >= block_at_ + block_size_) return;
  uint32_t rest = block_at_ + block_size_ - at;
  BlockCost c = at >= kFlashBase && at - kFlashBase + rest <= kFlashSize
                    ? thumb_block_cost(flash_.data() + (at - kFlashBase), rest)
                    : BlockCost{};
  executed_ -= c.cycles + wait_states_ * (prefetch_ ? c.stalls : c.fetch_words);
  instructions_ -= c.instructions;
  fallthrough_ = 0;
  resume_mid_block_ = true;
  block_at_ = block_size_ = translation_end_ = 0;
}

void ChipCore::on_code(uc_struct* uc, uint64_t address, uint32_t, void* user) {
  auto* c = static_cast<ChipCore*>(user);
  // With this hook in place, a stop asked for by the block hook waits for
  // an instruction's hook: asked again here, it comes before the instruction.
  if (c->stop_ != Stop::None) {
    uc_emu_stop(uc);
    return;
  }
  auto at = static_cast<uint32_t>(address);
  if (c->watch_pending_) {
    c->watch_pending_ = false;
    return c->debug_halt(DebugStop::Watchpoint);
  }
  if (c->step_) {
    if (c->stepped_ || c->exceptions_ != c->step_exceptions_) return c->debug_halt(DebugStop::Step);
    c->stepped_ = true;
    return;
  }
  if (std::find(c->breakpoints_.begin(), c->breakpoints_.end(), at) != c->breakpoints_.end())
    c->debug_halt(DebugStop::Breakpoint);
}

// A watched access stops the run before the next instruction, in its hook,
// where the emulator's PC is right.
void ChipCore::on_access(uc_struct*, int type, uint64_t address, int size, int64_t, void* user) {
  auto* c = static_cast<ChipCore*>(user);
  auto a = static_cast<uint32_t>(address);
  bool write = type == UC_MEM_WRITE;
  for (const Watch& w : c->watchpoints_)
    if (a < w.address + w.length && w.address < a + static_cast<uint32_t>(size) && (write ? w.writes : w.reads)) {
      c->watch_hit_ = w.address;
      c->watch_pending_ = true;
      return;
    }
}

uint32_t ChipCore::debug_reg(int n) const {
  if (n == 15) return pc();
  if (n == 16) return reg(UC_ARM_REG_XPSR) | kThumbBit;
  static const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                            UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                            UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  return n >= 0 && n < 15 ? reg(ids[n]) : 0;
}

void ChipCore::set_debug_reg(int n, uint32_t v) {
  static const int ids[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                            UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                            UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  if (n >= 0 && n < 15) set_reg(ids[n], v);
  else if (n == 15) set_reg(UC_ARM_REG_PC, v | 1u);
  else if (n == 16) set_reg(UC_ARM_REG_APSR_NZCV, v & 0xF0000000u);
  block_at_ = block_size_ = loop_at_ = 0;
  resume_mid_block_ = false;
}

bool ChipCore::read_memory(uint32_t address, uint8_t* out, uint32_t length) const {
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t a = address + i;
    if (a >= kFlashBase && a - kFlashBase < kFlashSize) out[i] = flash_[a - kFlashBase];
    else if (a < kFlashSize) out[i] = flash_[a];
    else if (a >= kRamBase && a - kRamBase < kRamSize) out[i] = ram_[a - kRamBase];
    else return false;
  }
  return true;
}

bool ChipCore::write_memory(uint32_t address, const uint8_t* in, uint32_t length) {
  if (address < kRamBase || address - kRamBase > kRamSize || length > kRamBase + kRamSize - address) return false;
  std::memcpy(ram_.data() + (address - kRamBase), in, length);
  loop_at_ = 0;  // a loop's memory is no longer what it went round in
  return true;
}

ChipImageStats ChipCore::stats() const {
  ChipImageStats s;
  s.instructions = instructions_;
  s.cycles = executed_;
  s.passed_over_instructions = passed_over_;
  s.exceptions = exceptions_;
  s.worst_latency = worst_latency_;
  s.worst_latency_irq = worst_latency_irq_;
  uint32_t lo = std::max(heap_start_, kRamBase), hi = std::min(stack_top_, kRamBase + kRamSize);
  lo = (lo + 3) & ~3u;
  s.stack_reserved = hi > lo ? hi - lo : 0;
  // The longest run of untouched words between the heap and the stack.
  uint32_t best_lo = hi, best_hi = hi, run_lo = lo;
  for (uint32_t a = lo; a < hi; a += 4) {
    bool painted = true;
    for (int i = 0; i < 4; ++i) painted &= ram_[a - kRamBase + i] == kPaint;
    if (!painted) {
      run_lo = a + 4;
    } else if (a + 4 - run_lo > best_hi - best_lo || best_hi == best_lo) {
      best_lo = run_lo;
      best_hi = a + 4;
    }
  }
  s.heap_used = best_lo - lo;
  s.stack_used = hi - best_hi;
  return s;
}

}  // namespace sim
