#include "devices/ds18b20/ds18b20.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "scenario/scenario.h"

namespace sim {

namespace {

constexpr uint8_t kFamilyCode = 0x28;
constexpr std::size_t kLogCap = 4096;

// ROM commands.
constexpr uint8_t kReadRom = 0x33, kMatchRom = 0x55, kSkipRom = 0xCC, kSearchRom = 0xF0, kAlarmSearch = 0xEC;
// Function commands.
constexpr uint8_t kConvertT = 0x44, kReadScratchpad = 0xBE, kWriteScratchpad = 0x4E, kCopyScratchpad = 0x48,
                  kRecallE2 = 0xB8, kReadPowerSupply = 0xB4;

std::string us(Nanos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f us", static_cast<double>(t) / 1000.0);
  return b;
}

std::string hex(uint8_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", v);
  return b;
}

Nanos conversion_time(int resolution) {
  // 750 ms at 12 bits, halved for every bit less.
  return static_cast<Nanos>(750 * kMs) >> (12 - resolution);
}

template <class T>
void push_capped(std::deque<T>& d, T v) {
  if (d.size() == kLogCap) d.pop_front();
  d.push_back(v);
}

}  // namespace

double Ds18b20Config::celsius_at(Nanos t) const {
  if (t <= temperature.front().at) return temperature.front().celsius;
  for (std::size_t i = 1; i < temperature.size(); ++i) {
    const Point& a = temperature[i - 1];
    const Point& b = temperature[i];
    if (t <= b.at) {
      double f = static_cast<double>(t - a.at) / static_cast<double>(b.at - a.at);
      return a.celsius + f * (b.celsius - a.celsius);
    }
  }
  return temperature.back().celsius;
}

Ds18b20Config Ds18b20Config::from(const nlohmann::json& s) {
  for (const auto& [key, value] : s.items())
    if (key != "present" && key != "shorted" && key != "resolution" && key != "temperature" && key != "noise")
      throw ScenarioError("ds18b20: unknown field '" + key + "'");
  Ds18b20Config c;
  c.present = get_or<bool>(s, "present", true);
  c.shorted = get_or<bool>(s, "shorted", false);
  c.resolution = get_or<int>(s, "resolution", 12);
  if (c.resolution < 9 || c.resolution > 12) throw ScenarioError("ds18b20 resolution must be 9, 10, 11 or 12 bits");
  auto in_range = [](double v) {
    if (!(v >= -55.0 && v <= 125.0)) throw ScenarioError("ds18b20 temperature outside the probe's -55..125 C");
    return v;
  };
  if (auto it = s.find("temperature"); it != s.end() && !it->is_null()) {
    c.temperature.clear();
    if (it->is_number()) {
      c.temperature.push_back({0, in_range(it->get<double>())});
    } else if (it->is_array() && !it->empty()) {
      for (const auto& p : *it) {
        if (!p.is_object() || !p.contains("at") || !p.contains("c") || !p.at("at").is_string() ||
            !p.at("c").is_number() || p.size() != 2)
          throw ScenarioError("ds18b20 temperature points are {\"at\": \"90s\", \"c\": 21.5}");
        Nanos at = parse_duration(p.at("at").get<std::string>());
        if (!c.temperature.empty() && at <= c.temperature.back().at)
          throw ScenarioError("ds18b20 temperature points must be in increasing time");
        c.temperature.push_back({at, in_range(p.at("c").get<double>())});
      }
    } else {
      throw ScenarioError("ds18b20 temperature must be a number or a list of points");
    }
  }
  c.noise = SensorNoise::parse(s, "ds18b20", {{"c", 10}});
  return c;
}

uint8_t Ds18b20::crc8(const uint8_t* data, std::size_t n) {
  uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    for (int k = 0; k < 8; ++k) {
      bool mix = (crc ^ b) & 1u;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
      b >>= 1;
    }
  }
  return crc;
}

Ds18b20::Ds18b20(Scheduler& sched, GpioPort& port, int pin, Ds18b20Config config, Ds18b20Timing timing)
    : sched_(sched), port_(port), pin_(pin), config_(std::move(config)), timing_(timing) {
  // Power-on state: the resolution and alarm bytes come from the EEPROM.
  config_reg_ = static_cast<uint8_t>(0x1F | ((config_.resolution - 9) << 5));
  rom_ = {kFamilyCode, 0x6B, 0x3C, 0x81, 0x19, 0x00, 0x00};
  rom_.push_back(crc8(rom_.data(), rom_.size()));
  last_rise_ = sched_.now();
  if (config_.shorted) {
    port_.drive(pin_, Drive::Low);
    sched_.at(sched_.now(), [this] { fault(sched_.now(), "shorted: 1-Wire line held low"); });
    return;
  }
  port_.watch(static_cast<uint16_t>(1u << pin_), [this](int, bool level) { line_changed(level); });
}

void Ds18b20::drive(bool low) {
  if (driving_ == low) return;
  driving_ = low;
  own_change_ = true;
  port_.drive(pin_, low ? Drive::Low : Drive::None);
  own_change_ = false;
  if (low && port_.level(pin_)) violation(sched_.now(), "the probe pulls low against a master driving the line high");
}

void Ds18b20::line_changed(bool level) {
  Nanos t = sched_.now();
  if (!level) {
    if (!own_change_) falling_edge(t);  // the probe's own falls start presence pulses
  } else {
    rising_edge(t, own_change_);
  }
}

void Ds18b20::falling_edge(Nanos t) {
  if (first_after_reset_) {
    first_after_reset_ = false;
    if (t - reset_rise_ < timing_.reset_high)
      violation(t, "line released " + us(t - reset_rise_) + " after a reset, under the " +
                       us(timing_.reset_high) + " of the presence phase");
  } else if (seen_slot_) {
    if (t - last_slot_fall_ < timing_.slot + timing_.recovery)
      violation(t, "slot of " + us(t - last_slot_fall_) + " from falling edge to falling edge, under the " +
                       us(timing_.slot) + " slot and " + us(timing_.recovery) + " recovery");
    else if (t - last_rise_ < timing_.recovery)
      violation(t, "recovery of " + us(t - last_rise_) + " between slots, under " + us(timing_.recovery));
  }
  fall_ = t;
  slot_open_ = true;
  slot_is_read_ = state_ == State::Send || state_ == State::Status;
  if (!slot_is_read_) return;
  if (!next_read_bit(t)) {
    drive(true);
    uint64_t e = epoch_;
    sched_.at(t + timing_.read_hold, [this, e] {
      if (e == epoch_) drive(false);
    });
  }
}

void Ds18b20::rising_edge(Nanos t, bool own) {
  last_rise_ = t;
  if (!own && port_.mode(pin_) == 1 && !port_.open_drain(pin_))
    violation(t, "line driven high by the master: a 1-Wire master only releases it");
  if (!slot_open_) return;  // the end of a presence pulse
  slot_open_ = false;
  Nanos low = t - fall_;
  if (low >= timing_.reset_low) {
    reset_seen(t);
    return;
  }
  seen_slot_ = true;
  last_slot_fall_ = fall_;
  if (low > timing_.low0_max) {
    violation(t, "line low " + us(low) + ": too long for a slot (" + us(timing_.low0_max) + "), too short for a reset (" +
                     us(timing_.reset_low) + ")");
  } else if (low < timing_.low_min) {
    violation(t, "slot low " + us(low) + ", under the " + us(timing_.low_min) + " minimum");
  }
  if (slot_is_read_) {
    if (low >= timing_.read_valid && !own)
      violation(t, "read slot: the master held the line low " + us(low) + ", past the " + us(timing_.read_valid) +
                       " the probe's data is valid");
    return;
  }
  if (low >= timing_.low1_max && low < timing_.low0_min)
    violation(t, "write slot low " + us(low) + ": neither a 1 (" + us(timing_.low_min) + "-" + us(timing_.low1_max) +
                     ") nor a 0 (" + us(timing_.low0_min) + "-" + us(timing_.low0_max) + ")");
  write_bit(low < timing_.write_sample);
}

void Ds18b20::reset_seen(Nanos t) {
  ++resets_;
  ++epoch_;
  drive(false);
  state_ = State::RomCommand;
  bit_count_ = 0;
  shift_ = 0;
  write_buf_.clear();
  out_.clear();
  seen_slot_ = false;
  first_after_reset_ = true;
  reset_rise_ = t;
  uint64_t e = epoch_;
  sched_.at(t + timing_.presence_wait, [this, e] {
    if (e == epoch_) drive(true);
  });
  sched_.at(t + timing_.presence_wait + timing_.presence_low, [this, e] {
    if (e == epoch_) drive(false);
  });
}

bool Ds18b20::receiving() const {
  return state_ == State::RomCommand || state_ == State::MatchRom || state_ == State::Function ||
         state_ == State::WriteScratch;
}

void Ds18b20::write_bit(bool bit) {
  if (!receiving()) return;
  push_capped(written_bits_, static_cast<uint8_t>(bit));
  if (state_ == State::MatchRom) {
    int byte = match_bits_ / 8, k = match_bits_ % 8;
    if (((rom_[byte] >> k) & 1u) != static_cast<unsigned>(bit)) match_ok_ = false;
    if (++match_bits_ == 64) state_ = match_ok_ ? State::Function : State::WaitReset;
    return;
  }
  shift_ = static_cast<uint8_t>((shift_ >> 1) | (bit ? 0x80 : 0));
  if (++bit_count_ < 8) return;
  bit_count_ = 0;
  take_byte(shift_);
}

void Ds18b20::take_byte(uint8_t b) {
  Nanos t = sched_.now();
  push_capped(written_bytes_, b);
  switch (state_) {
    case State::RomCommand:
      if (b == kSkipRom) state_ = State::Function;
      else if (b == kReadRom) send(rom_);
      else if (b == kMatchRom) {
        state_ = State::MatchRom;
        match_bits_ = 0;
        match_ok_ = true;
      } else {
        violation(t, "ROM command " + hex(b) + (b == kSearchRom || b == kAlarmSearch ? " not modelled" : " unknown"));
        state_ = State::WaitReset;
      }
      break;
    case State::Function:
      if (b == kConvertT) {
        if (!converting_) {
          converting_ = true;
          conversion_done_ = t + conversion_time((config_reg_ >> 5 & 3) + 9);
          ++conversions_;
        }
        state_ = State::Status;
      } else if (b == kReadScratchpad) {
        send(scratchpad());
      } else if (b == kWriteScratchpad) {
        state_ = State::WriteScratch;
        write_buf_.clear();
      } else if (b == kReadPowerSupply) {
        send({0xFF});  // on its own supply: read slots answer 1
      } else {
        violation(t, "function command " + hex(b) +
                         (b == kCopyScratchpad || b == kRecallE2 ? " not modelled" : " unknown"));
        state_ = State::WaitReset;
      }
      break;
    case State::WriteScratch:
      write_buf_.push_back(b);
      if (write_buf_.size() == 3) {
        th_ = write_buf_[0];
        tl_ = write_buf_[1];
        config_reg_ = static_cast<uint8_t>((write_buf_[2] & 0x60) | 0x1F);
        state_ = State::WaitReset;
      }
      break;
    default:
      break;
  }
}

void Ds18b20::send(std::vector<uint8_t> bytes) {
  out_ = std::move(bytes);
  out_bit_ = 0;
  if (disturb_.mask && disturb_.index < out_.size()) out_[disturb_.index] ^= disturb_.mask;
  disturb_ = {};
  state_ = State::Send;
}

bool Ds18b20::next_read_bit(Nanos t) {
  if (state_ == State::Status) {
    finish_conversion(t);
    return !converting_;
  }
  if (out_bit_ >= out_.size() * 8) return true;  // nothing left to send: the line stays high
  bool bit = (out_[out_bit_ / 8] >> (out_bit_ % 8)) & 1u;
  ++out_bit_;
  return bit;
}

void Ds18b20::finish_conversion(Nanos t) {
  if (!converting_ || t < conversion_done_) return;
  converting_ = false;
  int resolution = (config_reg_ >> 5 & 3) + 9;
  double step = 1.0 / (1 << (resolution - 8));  // 0.5 C at 9 bits ... 0.0625 C at 12
  double c = config_.noise.apply("c", std::clamp(config_.celsius_at(conversion_done_), -55.0, 125.0), -55, 125);
  double q = std::round(c / step) * step;
  temp_raw_ = static_cast<int16_t>(std::lround(q * 16.0));  // the bits below the resolution stay 0
}

std::vector<uint8_t> Ds18b20::scratchpad() {
  finish_conversion(sched_.now());
  std::vector<uint8_t> s = {static_cast<uint8_t>(temp_raw_ & 0xFF),
                            static_cast<uint8_t>((static_cast<uint16_t>(temp_raw_) >> 8) & 0xFF),
                            th_,
                            tl_,
                            config_reg_,
                            0xFF,
                            0x0C,
                            0x10};
  s.push_back(crc8(s.data(), s.size()));
  return s;
}

}  // namespace sim
