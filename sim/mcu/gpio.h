// GPIO ports with their pin levels, and the EXTI controller with the
// line-to-port selection SYSCFG makes. A pin's level is what the MCU drives
// when it is a push-pull output, otherwise what a device drives, otherwise
// its pull resistor; a floating pin keeps its last level. A register write
// while the port's clock is off is ignored, as on the chip, and recorded.
// Not modelled, recorded when written: the port lock (LCKR); output speed is
// stored only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Nvic;
class Rcc;
enum class Gate;

enum class Drive : uint8_t { None, Low, High };

class Exti : public Peripheral {
 public:
  static constexpr uint16_t kImr = 0x00, kEmr = 0x04, kRtsr = 0x08, kFtsr = 0x0C, kSwier = 0x10, kPr = 0x14;
  static constexpr int kPortIndexF = 4;

  explicit Exti(Nvic& nvic) : nvic_(nvic) {}

  // SYSCFG: the port (the GpioPort index, 0 = A ... 4 = F) a line 0-15 listens to.
  void select_port(int line, int port) { port_of_line_[line & 15] = static_cast<uint8_t>(port); }
  int port_of_line(int line) const { return port_of_line_[line & 15]; }
  void pin_edge(int port, int pin, bool rising);
  // An internal line (17 = RTC alarm) signalling an event.
  void internal_event(int line);

  uint32_t imr = 0x0F940000u, emr = 0, rtsr = 0, ftsr = 0, pr = 0;
  bool wake_pending() const { return (pr & imr) != 0; }
  void update_lines();

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  Nvic& nvic_;
  std::array<uint8_t, 16> port_of_line_{};
};

class GpioPort : public Peripheral {
 public:
  using Watcher = std::function<void(int pin, bool level)>;
  static constexpr uint16_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10,
                            kOdr = 0x14, kBsrr = 0x18, kLckr = 0x1C, kAfrl = 0x20, kAfrh = 0x24, kBrr = 0x28;

  GpioPort(int index, Exti& exti);

  // The clock gate a register write needs.
  void clocked_by(const Rcc& rcc, Gate gate) {
    rcc_ = &rcc;
    gate_ = gate;
  }

  int index() const { return index_; }
  char name() const { return "ABCDF"[index_ < 5 ? index_ : 0]; }

  // Device side.
  void drive(int pin, Drive d);
  // A pull-up resistor on the board itself (as on an open-drain bus line).
  void add_board_pullup(int pin) { board_pullups_ |= static_cast<uint16_t>(1u << pin); settle(); }
  bool level(int pin) const { return (levels_ >> pin) & 1u; }
  uint16_t levels() const { return levels_; }
  void watch(uint16_t pin_mask, Watcher fn) { watchers_.push_back({pin_mask, std::move(fn)}); }
  // Called after a pin's mode (input, output, alternate, analog) changed.
  void watch_mode(uint16_t pin_mask, std::function<void(int pin)> fn) {
    mode_watchers_.push_back({pin_mask, std::move(fn)});
  }

  // Configuration as the MCU sees it.
  uint32_t mode(int pin) const { return (moder_ >> (2 * pin)) & 3u; }
  uint32_t pull(int pin) const { return (pupdr_ >> (2 * pin)) & 3u; }
  bool open_drain(int pin) const { return (otyper_ >> pin) & 1u; }
  uint16_t odr() const { return odr_; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

  void reset(uint32_t moder);

 private:
  void settle();

  int index_;
  Exti& exti_;
  const Rcc* rcc_ = nullptr;
  Gate gate_{};
  uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, afrl_ = 0, afrh_ = 0;
  uint16_t odr_ = 0;
  uint16_t levels_ = 0;
  uint16_t board_pullups_ = 0;
  std::array<Drive, 16> external_{};
  struct Watch {
    uint16_t mask;
    Watcher fn;
  };
  std::vector<Watch> watchers_;
  struct ModeWatch {
    uint16_t mask;
    std::function<void(int pin)> fn;
  };
  std::vector<ModeWatch> mode_watchers_;
};

}  // namespace sim
