#include "devices/adxl/adxl.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

enum : uint16_t {
  DEVID = 0x00,
  OFSX = 0x1E,
  ACT_STATUS = 0x2B,
  BW_RATE = 0x2C,
  POWER_CTL = 0x2D,
  INT_SOURCE = 0x30,
  DATA_FORMAT = 0x31,
  DATAX0 = 0x32,
  DATAZ1 = 0x37,
  FIFO_STATUS = 0x39,
  kRegisters = 0x3A,
};

constexpr uint8_t kMeasure = 0x08;
constexpr uint8_t kFullRes = 0x08, kJustify = 0x04;
constexpr uint8_t kAdxl375FixedFormat = 0x0B;

}  // namespace

AdxlConfig adxl_config(const nlohmann::json& s, const std::string& name) {
  check_fields(s, name, {"present", "nack", "stuck_bus", "g", "noise"});
  AdxlConfig c;
  if (auto it = s.find("g"); it != s.end()) {
    c.g = Profile<std::array<double, 3>>::parse(*it, "g", [](const nlohmann::json& v) {
      if (!v.is_array() || v.size() != 3 || !std::all_of(v.begin(), v.end(), [](auto& x) { return x.is_number(); }))
        throw ScenarioError("accelerometer 'g' must be [x, y, z] in g");
      std::array<double, 3> g{v[0].get<double>(), v[1].get<double>(), v[2].get<double>()};
      for (double a : g)
        if (!std::isfinite(a) || std::fabs(a) > 10000) throw ScenarioError("accelerometer 'g' out of range");
      return g;
    });
  }
  c.nack = get_or<bool>(s, "nack", false);
  c.stall = get_or<bool>(s, "stuck_bus", false);
  c.noise = SensorNoise::parse(s, name, {{"g", 100}});
  return c;
}

Adxl::Adxl(Scheduler& sched, AdxlPart part, AdxlConfig cfg)
    : I2cRegisterDevice(kRegisters, 1), sched_(sched), part_(part), cfg_(std::move(cfg)) {
  nack = cfg_.nack;
  stall = cfg_.stall;
  reset();
}

std::vector<RegisterDevice::ResetValue> Adxl::reset_values() const {
  return {{DEVID, 0xE5}, {BW_RATE, 0x0A}, {INT_SOURCE, 0x02}};
}

bool Adxl::reserved(uint16_t reg) const {
  if (reg >= 0x01 && reg <= 0x1C) return true;
  // No free-fall detection on the ADXL375.
  return part_ == AdxlPart::Adxl375 && (reg == 0x28 || reg == 0x29);
}

bool Adxl::readable(uint16_t reg) const { return !reserved(reg); }

bool Adxl::writable(uint16_t reg) const {
  if (reserved(reg)) return false;
  return !(reg == DEVID || reg == ACT_STATUS || reg == INT_SOURCE || (reg >= DATAX0 && reg <= DATAZ1) ||
           reg == FIFO_STATUS);
}

void Adxl::on_reset() {
  measuring_ = false;
  measure_since_ = 0;
}

void Adxl::on_write(uint16_t r, uint8_t old, uint8_t value) {
  if (r == POWER_CTL) {
    bool on = value & kMeasure;
    if (on && !(old & kMeasure)) measure_since_ = sched_.now();
    measuring_ = on;
  }
  if (r == DATA_FORMAT && part_ == AdxlPart::Adxl375 && (value & kAdxl375FixedFormat) != kAdxl375FixedFormat)
    violation(sched_.now(), "DATA_FORMAT " + hex(value) + ": bits D3, D1 and D0 must be 1");
}

int16_t Adxl::counts(double g) const {
  uint8_t fmt = reg(DATA_FORMAT);
  double per_g;
  int bits;
  if (part_ == AdxlPart::Adxl375) {
    per_g = 1000.0 / 49.0;
    bits = 13;
  } else {
    int range_g = 2 << (fmt & 3);
    bits = (fmt & kFullRes) ? 10 + (fmt & 3) : 10;
    per_g = (fmt & kFullRes) ? 256.0 : 512.0 / range_g;
  }
  long lim = 1L << (bits - 1);
  long c = std::clamp(std::lround(g * per_g), -lim, lim - 1);
  if (fmt & kJustify) c *= 1L << (16 - bits);
  return static_cast<int16_t>(c);
}

I2cAck Adxl::i2c_start(bool read) {
  I2cAck a = I2cRegisterDevice::i2c_start(read);
  if (a == I2cAck::Ack && read) latch_sample();
  return a;
}

void Adxl::latch_sample() {
  if (!measuring_) return;  // standby keeps the last sample
  uint8_t code = reg(BW_RATE) & 0x0F;
  double odr = 3200.0 / std::pow(2.0, 15 - code);
  Nanos period = static_cast<Nanos>(1e9 / odr);
  Nanos since = sched_.now() - measure_since_;
  if (since < period) return;
  Nanos sample_time = measure_since_ + (since / period) * period;
  auto g = cfg_.g.at(sample_time);
  // One draw per axis and sample: a sample read again reads the same.
  if (sample_time != noise_at_) {
    noise_at_ = sample_time;
    for (double& n : noise_) n = cfg_.noise.apply("g", 0.0, -10000, 10000);
  }
  double ofs_g = part_ == AdxlPart::Adxl375 ? 0.196 : 0.0156;
  for (int axis = 0; axis < 3; ++axis) {
    double total = g[axis] + noise_[axis] + static_cast<int8_t>(reg(static_cast<uint16_t>(OFSX + axis))) * ofs_g;
    auto c = static_cast<uint16_t>(counts(total));
    reg(static_cast<uint16_t>(DATAX0 + 2 * axis)) = static_cast<uint8_t>(c & 0xFF);
    reg(static_cast<uint16_t>(DATAX0 + 2 * axis + 1)) = static_cast<uint8_t>(c >> 8);
  }
}

}  // namespace sim
