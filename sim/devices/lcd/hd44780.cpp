#include "devices/lcd/hd44780.h"

#include <cstdio>

namespace sim {

namespace {

std::string hex(uint8_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

}  // namespace

std::vector<SupplyState> Hd44780::supply_states() const {
  // HD44780U datasheet (ADE-207-272), "Electrical Characteristics" at
  // VCC 2.7-4.5 V: the controller draws 0.15 mA typical at fosc 270 kHz; a
  // 16x2 module's drivers and contrast divider bring its logic supply to
  // about 1.2 mA (typical of module datasheets' IDD; an assumption for this
  // board's module). The backlight is the indicators'.
  return {{"", "off", 0.0}, {"", "on", 1.2e-3}};
}

Hd44780::Hd44780(Scheduler& sched, Pin rs, Pin e, GpioPort& data_port, int d4, Hd44780Timing timing,
                 std::unique_ptr<SupplyRail> supply)
    : sched_(sched), rs_(rs), e_(e), data_port_(data_port), d4_(d4), timing_(timing), supply_(std::move(supply)) {
  power_on_reset();
  if (supply_) {
    powered_ = supply_->powered();
    supply_->on_change([this](bool on) {
      powered_ = on;
      report_supply(sched_.now());
      if (on) power_on_reset();
      changed();
    });
  }
  e_high_ = e_.port->level(e_.pin);
  e_.port->watch(static_cast<uint16_t>(1u << e_.pin), [this](int, bool level) {
    if (powered_) e_edge(level);
  });
  rs_.port->watch(static_cast<uint16_t>(1u << rs_.pin), [this](int, bool) {
    if (!powered_) return;
    Nanos t = sched_.now();
    if (e_high_) violation(t, "RS changed while E is high");
    else check_hold(t, "RS");
    rs_change_ = t;
  });
  data_port_.watch(static_cast<uint16_t>(0xFu << d4_), [this](int, bool) {
    if (!powered_) return;
    Nanos t = sched_.now();
    check_hold(t, "data");
    data_change_ = t;
  });
}

void Hd44780::power_on_reset() {
  // Internal reset at power-up: display cleared, 8-bit, one line, display
  // off, increment without shift; busy until the supply has risen.
  for (auto& l : ddram_) l.fill(' ');
  cgram_mem_.fill(0);
  busy_until_ = sched_.now() + timing_.power_up;
  eight_bit_ = true;
  function_sets_ = 0;
  have_high_ = false;
  two_lines_ = false;
  display_on_ = false;
  increment_ = true;
  shift_on_write_ = false;
  shift_ = 0;
  cgram_ = false;
  ac_ = 0;
  e_high_ = e_.port->level(e_.pin);
  seen_rise_ = seen_fall_ = false;
}

void Hd44780::check_hold(Nanos t, const char* what) {
  if (seen_fall_ && t - e_fall_ < timing_.hold)
    violation(t, std::string(what) + " changed " + std::to_string(t - e_fall_) + " ns after E fell (hold time)");
}

void Hd44780::e_edge(bool level) {
  Nanos t = sched_.now();
  e_high_ = level;
  if (level) {
    if (seen_rise_ && t - e_rise_ < timing_.enable_cycle)
      violation(t, "enable cycle " + std::to_string(t - e_rise_) + " ns, shorter than the minimum");
    if (t - rs_change_ < timing_.address_setup)
      violation(t, "RS set " + std::to_string(t - rs_change_) + " ns before E rose (set-up time)");
    e_rise_ = t;
    seen_rise_ = true;
    return;
  }
  if (!seen_rise_) return;  // E low from the start
  if (t - e_rise_ < timing_.enable_pulse)
    violation(t, "enable pulse " + std::to_string(t - e_rise_) + " ns, shorter than the minimum");
  if (t - data_change_ < timing_.data_setup)
    violation(t, "data set " + std::to_string(t - data_change_) + " ns before E fell (set-up time)");
  e_fall_ = t;
  seen_fall_ = true;
  latch();
}

void Hd44780::latch() {
  Nanos t = sched_.now();
  bool rs = rs_.port->level(rs_.pin);
  uint8_t nibble = static_cast<uint8_t>((data_port_.levels() >> d4_) & 0xFu);
  if (t < busy_until_) {
    violation(t, std::string("write while busy (") + std::to_string((busy_until_ - t) / 1000) +
                     " us left): " + (rs ? "data" : "instruction") + " nibble " + hex(nibble) + " lost");
    return;
  }
  if (eight_bit_) {
    execute(rs, static_cast<uint8_t>((nibble << 4) | 0x0F));  // D3-D0 pulled high
    return;
  }
  if (!have_high_) {
    high_ = nibble;
    high_rs_ = rs;
    have_high_ = true;
    return;
  }
  have_high_ = false;
  if (rs != high_rs_) violation(t, "RS changed between the two nibbles of a byte");
  execute(rs, static_cast<uint8_t>((high_ << 4) | nibble));
}

void Hd44780::execute(bool rs, uint8_t byte) {
  if (rs) write_data(byte);
  else instruction(byte);
}

void Hd44780::instruction(uint8_t b) {
  Nanos t = sched_.now();
  Nanos exec = timing_.exec_short;
  if (b & 0x80) {  // set DDRAM address
    uint8_t a = b & 0x7F;
    bool valid = two_lines_ ? (a <= 0x27 || (a >= 0x40 && a <= 0x67)) : a <= 0x4F;
    if (!valid) violation(t, "DDRAM address " + hex(a) + " outside display memory");
    else {
      ac_ = a;
      cgram_ = false;
    }
  } else if (b & 0x40) {  // set CGRAM address
    ac_ = b & 0x3F;
    cgram_ = true;
  } else if (b & 0x20) {  // function set
    bool to_eight = b & 0x10;
    if (eight_bit_ && !to_eight) have_high_ = false;
    if (eight_bit_) {
      ++function_sets_;
      if (function_sets_ == 1) exec = timing_.first_function_set;
      else if (function_sets_ == 2) exec = timing_.second_function_set;
    }
    eight_bit_ = to_eight;
    two_lines_ = b & 0x08;
    changed();
  } else if (b & 0x10) {  // cursor or display shift
    bool display = b & 0x08, right = b & 0x04;
    if (display) {
      shift_ = (shift_ + (right ? 39 : 1)) % 40;  // a right shift shows earlier columns
      changed();
    } else {
      step_address(right);
    }
  } else if (b & 0x08) {  // display on/off control
    display_on_ = b & 0x04;
    changed();
  } else if (b & 0x04) {  // entry mode set
    increment_ = b & 0x02;
    shift_on_write_ = b & 0x01;
  } else if (b & 0x02) {  // return home
    ac_ = 0;
    cgram_ = false;
    shift_ = 0;
    exec = timing_.exec_long;
    changed();
  } else if (b & 0x01) {  // clear display
    for (auto& l : ddram_) l.fill(' ');
    ac_ = 0;
    cgram_ = false;
    shift_ = 0;
    increment_ = true;
    exec = timing_.exec_long;
    changed();
  }
  // 0x00 is no instruction: nothing happens.
  busy_until_ = t + scaled(exec);
}

void Hd44780::write_data(uint8_t byte) {
  Nanos t = sched_.now();
  if (cgram_) {
    cgram_mem_[ac_ & 0x3F] = byte;
    ac_ = static_cast<uint8_t>((ac_ + (increment_ ? 1 : 63)) & 0x3F);
  } else {
    int row = ac_ >= 0x40 ? 1 : 0;
    int col = ac_ - (row ? 0x40 : 0);
    if (!two_lines_) row = 0, col = ac_ % 40;
    ddram_[row][col] = byte;
    step_address(increment_);
    if (shift_on_write_) shift_ = (shift_ + (increment_ ? 1 : 39)) % 40;
    changed();
  }
  busy_until_ = t + scaled(timing_.exec_data);
}

void Hd44780::step_address(bool increment) {
  if (cgram_) {
    ac_ = static_cast<uint8_t>((ac_ + (increment ? 1 : 63)) & 0x3F);
    return;
  }
  if (increment) {
    if (ac_ == 0x27) ac_ = 0x40;
    else if (ac_ == 0x67) ac_ = 0x00;
    else ++ac_;
  } else {
    if (ac_ == 0x40) ac_ = 0x27;
    else if (ac_ == 0x00) ac_ = 0x67;
    else --ac_;
  }
}

std::string Hd44780::memory_line(int n) const {
  std::string s;
  if (n < 1 || n > 2) return s;
  for (uint8_t c : ddram_[n - 1]) s += (c >= 0x20 && c <= 0x7D) ? static_cast<char>(c) : '?';
  return s;
}

std::string Hd44780::line(int n) const {
  std::string blank(16, ' ');
  if (n < 1 || n > 2 || !display_on() || (n == 2 && !two_lines_)) return blank;
  std::string mem = memory_line(n);
  for (int c = 0; c < 16; ++c) blank[c] = mem[(shift_ + c) % 40];
  return blank;
}

}  // namespace sim
