// Guards a run against firmware that spins without ever touching the
// simulated hardware (a busy loop with no wait hint and no register access):
// virtual time cannot advance, so the run is stopped with a message naming
// the place instead of hanging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace sim {

class Mcu;

class Watchdog {
 public:
  explicit Watchdog(Mcu& mcu);
  ~Watchdog();

  // Wall-clock seconds without progress before the process is stopped.
  static void set_patience(unsigned seconds);

 private:
  Mcu& mcu_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace sim
