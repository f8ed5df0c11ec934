// Guards a run against firmware that spins without ever touching the
// simulated hardware (a busy loop with no wait hint and no register access):
// virtual time cannot advance, so the run is stopped with a message naming
// the place instead of hanging.
//
// One watchdog thread serves a board for its whole life; it looks at the
// processor's progress counter once a wall-clock second, and only while a
// run is in progress (armed). Arming and disarming cost a lock each, so a
// caller may run the board in many short slices.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sim {

class Mcu;

class Watchdog {
 public:
  explicit Watchdog(const Mcu& mcu);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Wall-clock seconds without progress before the process is stopped.
  static void set_patience(unsigned seconds);

  // Watches the calling thread while it lives.
  class Armed {
   public:
    explicit Armed(Watchdog& w) : w_(w) { w_.arm(); }
    ~Armed() { w_.disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    Watchdog& w_;
  };

 private:
  void arm();
  void disarm();
  void watch();

  const Mcu& mcu_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool armed_ = false;
  uint64_t armings_ = 0;  // a new arming restarts the count of idle seconds
  pthread_t runner_{};
  std::thread thread_;
};

}  // namespace sim
