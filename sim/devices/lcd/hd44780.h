// HD44780-compatible character LCD controller (16x2 module, write-only
// wiring: RS, E and D7-D4; R/W tied low), seen only through its pins.
//
// Models: nibbles latched on the falling edge of E; 8-bit interface after
// power-up (D3-D0 read high through the controller's pull-ups) and the switch
// to 4 bits by function set; the instructions clear, return home, entry mode,
// display on/off, cursor/display shift, function set, CGRAM/DDRAM address and
// data writes; DDRAM of 2 x 40 (line 2 at 0x40) with the 16 visible columns of
// each line; execution times (fosc 270 kHz) and the bus timing of a 2.7-4.5 V
// supply. A write arriving while the controller is busy is lost, as on the
// part, and recorded as a violation, as are bus-timing breaches. Its supply
// can follow a switched rail: unpowered it shows nothing and ignores its
// pins; when power returns it starts again from its power-on reset.
// Leaves out: reads (busy flag, data), the character generator's glyphs (codes
// 0x20-0x7D show as ASCII), cursor and blink rendering, 5x10 fonts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devices/common/supply_rail.h"
#include "devices/common/pin.h"
#include "devices/device.h"
#include "gpio.h"
#include "scheduler.h"

namespace sim {

struct Hd44780Timing {
  // Bus timing, write cycle.
  Nanos enable_cycle = 1000;   // tcycE, rising edge to rising edge
  Nanos enable_pulse = 450;    // PWEH
  Nanos address_setup = 60;    // tAS, RS before E rises
  Nanos data_setup = 195;      // tDSW, data before E falls
  Nanos hold = 20;             // tH / tAH, data and RS after E falls
  // Execution times at 270 kHz.
  Nanos exec_short = 37 * kUs;         // most instructions
  Nanos exec_data = 41 * kUs;          // data write: 37 us + tADD
  Nanos exec_long = 1520 * kUs;        // clear display, return home
  // Initialisation by instruction: the waits after the first and second
  // function set, and the supply's rise before the first write.
  Nanos first_function_set = 4100 * kUs;
  Nanos second_function_set = 100 * kUs;
  Nanos power_up = 40 * kMs;
  // Slows (>1) or speeds the controller's clock: scales execution times and
  // the initialisation waits. A slow module, and a seam for tests.
  double clock_scale = 1.0;
};

class Hd44780 : public Device {
 public:
  using Pin = sim::Pin;
  // `d4` is the first of four consecutive data pins (D4-D7) on `data_port`.
  // Without a `supply` the module is always powered.
  Hd44780(Scheduler& sched, Pin rs, Pin e, GpioPort& data_port, int d4, Hd44780Timing timing = {},
          std::unique_ptr<SupplyRail> supply = nullptr);

  std::string_view name() const override { return "lcd"; }
  std::vector<SupplyState> supply_states() const override;
  void report_supply(Nanos t) const override { draw(t, powered_ ? 1 : 0); }

  // The 16 characters a person sees on line 1 or 2 (blank while the display
  // is off or the line is not driven).
  std::string line(int n) const;
  // The display memory of a line (40 characters), whatever is shown.
  std::string memory_line(int n) const;
  // The character code stored at a line's column (0-39), user-defined ones
  // (0-7) included.
  uint8_t code_at(int n, int column) const { return ddram_.at(n - 1).at(column); }
  bool display_on() const { return powered_ && display_on_; }
  bool powered() const { return powered_; }
  bool four_bit() const { return !eight_bit_; }
  uint8_t address() const { return ac_; }

  Hd44780Timing& timing() { return timing_; }
  // Called after anything that may change what the display shows.
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }

 private:
  void e_edge(bool level);
  void latch();
  void execute(bool rs, uint8_t byte);
  void instruction(uint8_t byte);
  void write_data(uint8_t byte);
  void step_address(bool increment);
  Nanos scaled(Nanos t) const { return static_cast<Nanos>(static_cast<double>(t) * timing_.clock_scale); }
  void changed() {
    if (on_change_) on_change_();
  }
  void check_hold(Nanos t, const char* what);
  void power_on_reset();

  Scheduler& sched_;
  Pin rs_, e_;
  GpioPort& data_port_;
  int d4_;
  Hd44780Timing timing_;
  std::function<void()> on_change_;
  std::unique_ptr<SupplyRail> supply_;
  bool powered_ = true;

  // Bus state.
  bool e_high_ = false;
  Nanos e_rise_ = 0, e_fall_ = 0, rs_change_ = 0, data_change_ = 0;
  bool seen_rise_ = false, seen_fall_ = false;

  // Controller state.
  Nanos busy_until_ = 0;
  bool eight_bit_ = true;
  int function_sets_ = 0;  // 8-bit function sets since power-up
  bool have_high_ = false;
  uint8_t high_ = 0;
  bool high_rs_ = false;
  bool two_lines_ = false;
  bool display_on_ = false;
  bool increment_ = true;
  bool shift_on_write_ = false;
  int shift_ = 0;  // display shift in columns
  bool cgram_ = false;
  uint8_t ac_ = 0;
  std::array<std::array<uint8_t, 40>, 2> ddram_;
  std::array<uint8_t, 64> cgram_mem_{};
};

}  // namespace sim
