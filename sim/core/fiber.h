// The firmware's own execution context: its own stack, entered and left by
// the simulator, and abandoned outright when the board is reset.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace sim {

class Fiber {
 public:
  explicit Fiber(std::size_t stack_bytes = 1 << 20);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Prepares a fresh start of `entry` on the fiber's stack; any earlier
  // activation is abandoned.
  void start(std::function<void()> entry);
  // Runs the fiber until it suspends or its entry returns.
  void resume();
  // Called on the fiber: returns control to the caller of resume().
  void suspend();

  bool running_on_fiber() const { return on_fiber_; }
  bool finished() const { return finished_; }
  bool started() const { return started_; }

 private:
  static void trampoline(unsigned lo, unsigned hi);
  void switch_in();
  void switch_out();

  std::unique_ptr<char[]> stack_;
  std::size_t stack_bytes_;
  ucontext_t fiber_ctx_{};
  ucontext_t caller_ctx_{};
  std::function<void()> entry_;
  bool on_fiber_ = false;
  bool finished_ = false;
  bool started_ = false;
  void* fake_stack_ = nullptr;
  const void* caller_stack_bottom_ = nullptr;
  std::size_t caller_stack_size_ = 0;
};

}  // namespace sim
