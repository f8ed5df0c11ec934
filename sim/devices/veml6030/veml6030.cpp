#include "devices/veml6030/veml6030.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

enum : uint8_t { ALS_CONF = 0, ALS_WH = 1, ALS_WL = 2, POWER_SAVING = 3, ALS = 4, WHITE = 5, ALS_INT = 6, ID = 7 };
constexpr uint16_t kShutdown = 0x0001, kIntEnable = 0x0002;
constexpr uint16_t kIntHigh = 0x4000, kIntLow = 0x8000;

// Integration time in ms by ALS_IT code; 0 for codes the data sheet does not list.
int integration_ms(unsigned code) {
  switch (code) {
    case 0x0C: return 25;
    case 0x08: return 50;
    case 0x00: return 100;
    case 0x01: return 200;
    case 0x02: return 400;
    case 0x03: return 800;
    default: return 0;
  }
}

}  // namespace

Veml6030Config veml6030_config(const nlohmann::json& s) {
  check_fields(s, "veml6030", {"present", "nack", "stuck_bus", "lux", "white_ratio", "noise"});
  Veml6030Config c;
  if (auto it = s.find("lux"); it != s.end()) {
    c.lux = Profile<double>::parse(*it, "lux", [](const nlohmann::json& v) {
      if (!v.is_number() || !(v.get<double>() >= 0) || v.get<double>() > 1e6)
        throw ScenarioError("ambient light 'lux' must be a number from 0 to 1000000");
      return v.get<double>();
    });
  }
  c.white_ratio = get_or<double>(s, "white_ratio", c.white_ratio);
  if (!(c.white_ratio >= 0) || c.white_ratio > 100) throw ScenarioError("ambient light 'white_ratio' must be 0 to 100");
  c.nack = get_or<bool>(s, "nack", false);
  c.stall = get_or<bool>(s, "stuck_bus", false);
  c.noise = SensorNoise::parse(s, "veml6030", {{"lux", 100000}});
  return c;
}

Veml6030::Veml6030(Scheduler& sched, Veml6030Config cfg)
    : I2cRegisterDevice(kHigh + 8, 1), sched_(sched), cfg_(std::move(cfg)) {
  nack = cfg_.nack;
  stall = cfg_.stall;
  reset();
}

std::vector<RegisterDevice::ResetValue> Veml6030::reset_values() const {
  return {{ALS_CONF, 0x01}, {ID, 0x81}, {ID + kHigh, 0xC4}};
}

bool Veml6030::readable(uint16_t index) const { return (index & 0xFF) <= ID; }
bool Veml6030::writable(uint16_t index) const { return (index & 0xFF) <= POWER_SAVING; }

void Veml6030::on_reset() {
  low_written_ = false;
  conf_ = word(ALS_CONF);
  psm_ = word(POWER_SAVING);
  since_ = 0;
  results_ = 0;
  persistence_high_ = persistence_low_ = 0;
}

uint16_t Veml6030::next_index(uint16_t index) const {
  // Low byte, then high byte of the same word; the chip has no
  // auto-increment to the next command code.
  return index < kHigh ? static_cast<uint16_t>(index + kHigh) : static_cast<uint16_t>(index - kHigh);
}

void Veml6030::set_word(uint8_t code, uint16_t value) {
  poke(code, static_cast<uint8_t>(value));
  poke(code + kHigh, static_cast<uint8_t>(value >> 8));
}

Nanos Veml6030::integration() const {
  int ms = integration_ms((conf_ >> 6) & 0x0F);
  return static_cast<Nanos>(ms ? ms : 100) * kMs;
}

Nanos Veml6030::cycle() const {
  uint16_t psm = psm_;
  if (!(psm & 1)) return integration();
  static constexpr Nanos kWait[] = {500 * kMs, 1000 * kMs, 2000 * kMs, 4000 * kMs};
  return integration() + kWait[(psm >> 1) & 3];
}

double Veml6030::resolution() const {
  static constexpr double kGain[] = {1.0, 2.0, 0.125, 0.25};
  double gain = kGain[(conf_ >> 11) & 3];
  double it_ms = static_cast<double>(integration() / kMs);
  return 0.0036 * (2.0 / gain) * (800.0 / it_ms);
}

// Latches the results of every integration completed since the last look.
void Veml6030::refresh() {
  uint16_t conf = conf_;
  if (conf & kShutdown) return;
  Nanos now_t = sched_.now();
  Nanos first = since_ + integration();
  if (now_t < first) return;
  int64_t done = static_cast<int64_t>((now_t - first) / cycle()) + 1;
  if (done <= results_) return;
  int pers = 1 << ((conf >> 4) & 3);
  // Persistence looks at most at the last eight results.
  for (int64_t k = std::max(results_, done - 8); k < done; ++k) {
    Nanos at = first + static_cast<Nanos>(k) * cycle();
    double counts = cfg_.noise.apply("lux", cfg_.lux.at(at), 0, 1e6) / resolution();
    auto als = static_cast<uint16_t>(std::min(65535.0, std::floor(counts)));
    auto white = static_cast<uint16_t>(std::min(65535.0, std::floor(counts * cfg_.white_ratio)));
    set_word(ALS, als);
    set_word(WHITE, white);
    if (conf & kIntEnable) {
      persistence_high_ = als > word(ALS_WH) ? persistence_high_ + 1 : 0;
      persistence_low_ = als < word(ALS_WL) ? persistence_low_ + 1 : 0;
      uint16_t flags = word(ALS_INT);
      if (persistence_high_ >= pers) flags |= kIntHigh;
      if (persistence_low_ >= pers) flags |= kIntLow;
      set_word(ALS_INT, flags);
    }
  }
  results_ = done;
}

uint8_t Veml6030::on_read(uint16_t index, uint8_t stored) {
  if (index == ALS || index == WHITE) {
    refresh();
    return peek(index);
  }
  if (index == ALS_INT) {
    refresh();
    return peek(index);
  }
  if (index == ALS_INT + kHigh) {
    uint8_t high = stored;
    set_word(ALS_INT, 0);  // reading the flags clears them
    return high;
  }
  return stored;
}

void Veml6030::on_write(uint16_t index, uint8_t, uint8_t) {
  if (index < kHigh) {
    low_written_ = true;
    return;
  }
  low_written_ = false;
  uint8_t code = static_cast<uint8_t>(index - kHigh);
  if (code != ALS_CONF && code != POWER_SAVING) return;
  uint16_t conf = word(ALS_CONF);
  if (code == ALS_CONF && integration_ms((conf >> 6) & 0x0F) == 0)
    violation(sched_.now(), "ALS_CONF " + hex(conf) + ": integration time code not in the data sheet");
  if (code == ALS_CONF && (conf & 0xE400))
    violation(sched_.now(), "ALS_CONF " + hex(conf) + ": reserved bits must be 0");
  // Results of the old configuration first; a new one starts a new run of
  // integrations.
  refresh();
  conf_ = conf;
  psm_ = word(POWER_SAVING);
  since_ = sched_.now();
  results_ = 0;
  persistence_high_ = persistence_low_ = 0;
}

void Veml6030::on_stop() {
  if (low_written_) violation(sched_.now(), "stop after the low byte of a word: the write is incomplete");
  low_written_ = false;
}

}  // namespace sim
