// The firmware's own execution context: its own stack, entered and left by
// the simulator, and abandoned outright when the board is reset.
//
// The simulator switches in and out of it at every slice of a run (ten
// times a virtual second), so the switch is a few instructions of our own
// on x86-64: swapcontext would also save and restore the signal mask, a
// system call each way. Elsewhere ucontext does the job.
#pragma once

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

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
  static void run(Fiber* self);
  void switch_in();
  void switch_out();

  std::unique_ptr<char[]> stack_;
  std::size_t stack_bytes_;
#if defined(__x86_64__)
  void* fiber_sp_ = nullptr;   // the fiber's saved stack pointer while it is out
  void* caller_sp_ = nullptr;  // the caller's while the fiber runs
#else
  static void trampoline(unsigned lo, unsigned hi);
  ucontext_t fiber_ctx_{};
  ucontext_t caller_ctx_{};
#endif
  std::function<void()> entry_;
  bool on_fiber_ = false;
  bool finished_ = false;
  bool started_ = false;
  void* fake_stack_ = nullptr;
  const void* caller_stack_bottom_ = nullptr;
  std::size_t caller_stack_size_ = 0;
};

}  // namespace sim
