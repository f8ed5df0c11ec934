#include "fiber.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_ASAN 1
#endif

#if defined(__x86_64__)
// sim_fiber_switch(from, to): pushes the registers the System V ABI has a
// callee keep (rbp, rbx, r12-r15, and the SSE and x87 control words), saves
// the stack pointer in *from, takes `to` as the stack pointer and pops the
// same from there. A fresh stack is laid out as such a frame whose return
// address is sim_fiber_entry, with the entry function in r12 and its
// argument in rbx.
extern "C" void sim_fiber_switch(void** from, void* to);
extern "C" void sim_fiber_entry();
asm(R"(
  .text
  .globl sim_fiber_switch
  .type sim_fiber_switch, @function
sim_fiber_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size sim_fiber_switch, .-sim_fiber_switch

  .globl sim_fiber_entry
  .type sim_fiber_entry, @function
sim_fiber_entry:
  .cfi_startproc
  .cfi_undefined rip
  movq %rbx, %rdi
  call *%r12
  ud2
  .cfi_endproc
  .size sim_fiber_entry, .-sim_fiber_entry
)");
#endif

namespace sim {

Fiber::Fiber(std::size_t stack_bytes) : stack_(new char[stack_bytes]), stack_bytes_(stack_bytes) {}

Fiber::~Fiber() = default;

void Fiber::run(Fiber* self) {
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_stack_bottom_, &self->caller_stack_size_);
#endif
  self->entry_();
  self->finished_ = true;
  self->switch_out();
  std::abort();  // a finished fiber is never resumed
}

void Fiber::start(std::function<void()> entry) {
  if (on_fiber_) throw std::logic_error("Fiber::start from inside the fiber");
#ifdef SIM_ASAN
  // Frames of an abandoned activation leave poison behind.
  __asan_unpoison_memory_region(stack_.get(), stack_bytes_);
#endif
  entry_ = std::move(entry);
  finished_ = false;
  started_ = true;
#if defined(__x86_64__)
  // The frame sim_fiber_switch pops, from the lowest address: the control
  // words, r15, r14, r13, r12 (the entry function), rbx (its argument), rbp,
  // the return address. After the return the stack pointer is 16-byte
  // aligned, as sim_fiber_entry's call expects.
  auto top = (reinterpret_cast<uintptr_t>(stack_.get()) + stack_bytes_) & ~uintptr_t(15);
  auto* frame = reinterpret_cast<uint64_t*>(top) - 8;
  std::memset(frame, 0, 8 * sizeof(uint64_t));
  uint32_t mxcsr;
  uint16_t fpu_control;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpu_control));
  std::memcpy(&frame[0], &mxcsr, sizeof mxcsr);
  std::memcpy(reinterpret_cast<char*>(&frame[0]) + 4, &fpu_control, sizeof fpu_control);
  frame[4] = reinterpret_cast<uint64_t>(&Fiber::run);
  frame[5] = reinterpret_cast<uint64_t>(this);
  frame[7] = reinterpret_cast<uint64_t>(&sim_fiber_entry);
  fiber_sp_ = frame;
#else
  getcontext(&fiber_ctx_);
  fiber_ctx_.uc_stack.ss_sp = stack_.get();
  fiber_ctx_.uc_stack.ss_size = stack_bytes_;
  fiber_ctx_.uc_link = nullptr;
  auto p = reinterpret_cast<uintptr_t>(this);
  makecontext(&fiber_ctx_, reinterpret_cast<void (*)()>(&Fiber::trampoline), 2,
              static_cast<unsigned>(p & 0xffffffffu), static_cast<unsigned>(p >> 32));
#endif
}

#if !defined(__x86_64__)
void Fiber::trampoline(unsigned lo, unsigned hi) {
  run(reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo));
}
#endif

void Fiber::resume() {
  if (!started_ || finished_ || on_fiber_) return;
  switch_in();
}

void Fiber::suspend() {
  if (!on_fiber_) return;
  switch_out();
}

void Fiber::switch_in() {
  on_fiber_ = true;
#ifdef SIM_ASAN
  __sanitizer_start_switch_fiber(&fake_stack_, stack_.get(), stack_bytes_);
#endif
#if defined(__x86_64__)
  sim_fiber_switch(&caller_sp_, fiber_sp_);
#else
  swapcontext(&caller_ctx_, &fiber_ctx_);
#endif
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, nullptr, nullptr);
#endif
  on_fiber_ = false;
}

void Fiber::switch_out() {
#ifdef SIM_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(finished_ ? nullptr : &fake, caller_stack_bottom_, caller_stack_size_);
#endif
#if defined(__x86_64__)
  sim_fiber_switch(&fiber_sp_, caller_sp_);
#else
  swapcontext(&fiber_ctx_, &caller_ctx_);
#endif
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(fake, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

}  // namespace sim
