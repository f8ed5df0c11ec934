#include "fiber.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define SIM_ASAN 1
#endif

namespace sim {

Fiber::Fiber(std::size_t stack_bytes) : stack_(new char[stack_bytes]), stack_bytes_(stack_bytes) {}

Fiber::~Fiber() = default;

void Fiber::trampoline(unsigned lo, unsigned hi) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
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
  getcontext(&fiber_ctx_);
  fiber_ctx_.uc_stack.ss_sp = stack_.get();
  fiber_ctx_.uc_stack.ss_size = stack_bytes_;
  fiber_ctx_.uc_link = nullptr;
  auto p = reinterpret_cast<uintptr_t>(this);
  makecontext(&fiber_ctx_, reinterpret_cast<void (*)()>(&Fiber::trampoline), 2,
              static_cast<unsigned>(p & 0xffffffffu), static_cast<unsigned>(p >> 32));
}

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
  swapcontext(&caller_ctx_, &fiber_ctx_);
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
  swapcontext(&fiber_ctx_, &caller_ctx_);
#ifdef SIM_ASAN
  __sanitizer_finish_switch_fiber(fake, &caller_stack_bottom_, &caller_stack_size_);
#endif
}

}  // namespace sim
