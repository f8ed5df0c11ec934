#include "board/watchdog.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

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

Watchdog::Watchdog(Mcu& mcu) : mcu_(mcu) {
  struct sigaction sa{};
  sa.sa_handler = on_stuck;
  sigaction(SIGUSR2, &sa, nullptr);
  pthread_t runner = pthread_self();
  thread_ = std::thread([this, runner] {
    uint64_t last = mcu_.progress();
    std::unique_lock lock(m_);
    unsigned idle = 0;
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
      uint64_t p = mcu_.progress();
      idle = p == last ? idle + 1 : 0;
      last = p;
      if (idle >= g_patience) {
        pthread_kill(runner, SIGUSR2);
        return;
      }
    }
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(m_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace sim
