// The simulated board: a fresh microcontroller, the device models the
// scenario places on it, and the firmware run from reset. One board exists at
// a time (the firmware's state is global, as on the chip).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/event_log.h"
#include "board/sleep_meter.h"
#include "devices/device.h"
#include "energy/board_energy.h"
#include "mcu.h"
#include "random.h"
#include "scenario/scenario.h"

namespace sim {

class ChipCore;
class ElfFile;
class FirmwareHeap;
class Watchdog;

class Board {
 public:
  explicit Board(const Scenario& scenario = Scenario::defaults());
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Mcu& mcu() { return *mcu_; }
  EventLog& log() { return log_; }
  const Scenario& scenario() const { return scenario_; }
  // The scenario's random choices, seeded from its run.seed.
  const RandomSource& random() const { return random_; }
  Nanos now() const { return mcu_->now(); }

  // Starts the firmware's main, as after a power-on reset.
  void power_on();
  // Runs the linked chip image instead, from its reset vector, on an
  // emulated Cortex-M0 (throws ImageError with a one-line reason).
  void power_on_image(const std::string& elf_path);
  // The emulated processor when the board runs a chip image, else nullptr.
  ChipCore* chip() { return chip_.get(); }
  RunResult run_for(Nanos d) { return run_until(now() + d); }
  RunResult run_until(Nanos t);
  // Runs `fn` on the processor (interrupts, waits and time-outs work as in
  // the firmware) until it returns or `limit` of virtual time has passed.
  RunResult call(std::function<void()> fn, Nanos limit = 600 * kSec);

  // Time asleep in STOP mode and awake, for the battery budget.
  const SleepMeter& sleep_meter() const { return *sleep_; }

  // Supply currents, charge and the battery.
  BoardEnergy& energy() { return *energy_; }
  const BoardEnergy& energy() const { return *energy_; }
  // The battery fell below what the board runs on: the processor stops at
  // the end of the present run_until and the run should end.
  bool browned_out() const { return brownout_at_ != kNever; }
  Nanos brownout_at() const { return brownout_at_; }

  // Measurement cycles begun so far. Each begins by lighting the red LED with
  // the blue one off; the first finds it still lit from the start-up, whose
  // lighting stands for it.
  uint64_t cycles_started() const { return red_led_on_count_; }

  // The first attached model of type T, or nullptr.
  template <class T>
  T* device() {
    for (auto& d : devices_)
      if (auto* p = dynamic_cast<T*>(d.get())) return p;
    return nullptr;
  }
  template <class T, class... Args>
  T& add_device(Args&&... args) {
    auto dev = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *dev;
    devices_.push_back(std::move(dev));
    log_reports(ref);
    return ref;
  }
  const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
  // Every source a log line of this board can carry.
  std::set<std::string> log_sources() const;

 private:
  void wire_devices();  // wiring.cpp
  // A model's events, faults and violations as log lines.
  void log_reports(Device& device);  // wiring.cpp

  std::unique_ptr<FirmwareHeap> heap_;  // the firmware's heap, gone last
  Scenario scenario_;
  RandomSource random_;
  EventLog log_;
  std::unique_ptr<Mcu> mcu_;
  std::unique_ptr<SleepMeter> sleep_;
  std::unique_ptr<BoardEnergy> energy_;
  Nanos brownout_at_ = kNever;
  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<ElfFile> elf_;
  std::unique_ptr<ChipCore> chip_;
  std::unique_ptr<Watchdog> watchdog_;  // started by the first run of the host firmware
  uint64_t red_led_on_count_ = 0;
};

}  // namespace sim
