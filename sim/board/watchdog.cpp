#include "board/watchdog.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "mcu.h"

namespace sim {

namespace {
std::atomic<unsigned> g_patience{20};

void on_stuck(int) {
  static const char kMsg[] =
      "simulator watchdog: the firmware made no progress in virtual time (a busy loop without the wait hint?); "
      "it was here:\n";
  (void)!write(2, kMsg, sizeof kMsg - 1);
  void* frames[48];
  int n = backtrace(frames, 48);
  backtrace_symbols_fd(frames, n, 2);
  _exit(3);
}
}  // namespace

void Watchdog::set_patience(unsigned seconds) { g_patience = seconds; }

Watchdog::Watchdog(const Mcu& mcu) : mcu_(mcu) {
  struct sigaction sa{};
  sa.sa_handler = on_stuck;
  sigaction(SIGUSR2, &sa, nullptr);
  thread_ = std::thread([this] { watch(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(m_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::arm() {
  std::lock_guard lock(m_);
  armed_ = true;
  ++armings_;
  runner_ = pthread_self();
}

void Watchdog::disarm() {
  std::lock_guard lock(m_);
  armed_ = false;
}

void Watchdog::watch() {
  std::unique_lock lock(m_);
  uint64_t last = mcu_.progress();
  uint64_t seen_armings = armings_;
  unsigned idle = 0;
  while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
    uint64_t p = mcu_.progress();
    // Time spent outside a run (the caller writing its output, a test
    // between runs) is not the firmware's.
    bool same_run = armed_ && armings_ == seen_armings;
    idle = same_run && p == last ? idle + 1 : 0;
    last = p;
    seen_armings = armings_;
    if (armed_ && idle >= g_patience) {
      pthread_kill(runner_, SIGUSR2);
      return;
    }
  }
}

}  // namespace sim
