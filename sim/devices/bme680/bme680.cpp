#include "devices/bme680/bme680.h"

#include "devices/common/profile.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "scenario/scenario.h"

namespace sim {

namespace {

// Register addresses of the datasheet's memory map (I2C form).
constexpr uint16_t kStatus = 0x73, kReset = 0xE0, kChipId = 0xD0;
constexpr uint16_t kCtrlMeas = 0x74, kCtrlHum = 0x72, kCtrlGas1 = 0x71, kCtrlGas0 = 0x70;
constexpr uint16_t kGasWait0 = 0x64, kMeasStatus = 0x1D, kMeasIndex = 0x1E;
constexpr uint16_t kPressMsb = 0x1F, kTempMsb = 0x22, kHumMsb = 0x25, kGasRMsb = 0x2A, kGasRLsb = 0x2B;
constexpr uint8_t kSoftResetCmd = 0xB6;
constexpr uint8_t kPageBit = 0x10;
constexpr Nanos kStartup = 2 * kMs;
constexpr Nanos kCycle = 1963 * kUs;     // one oversampling cycle
constexpr Nanos kOverhead = 4793 * kUs;  // switching and gas conversion
constexpr uint16_t kGasAdc = 512;        // a settled hot plate in clean air
constexpr uint8_t kGasRange = 4;

int oversampling_cycles(unsigned osrs) {
  static const int table[8] = {0, 1, 2, 4, 8, 16, 16, 16};
  return table[osrs & 7];
}

// Bits of a temperature or pressure result (IIR off); 0 = skipped.
int result_bits(unsigned osrs) { return osrs == 0 ? 0 : 16 + std::min(5u, osrs) - 1; }

[[noreturn]] void refuse(const std::string& what) { throw ScenarioError("bme680: " + what); }

}  // namespace

double Bme680Float::t_fine(uint32_t adc) const {
  double var1 = (adc / 16384.0 - k.t1 / 1024.0) * k.t2;
  double d = adc / 131072.0 - k.t1 / 8192.0;
  double var2 = d * d * (k.t3 * 16.0);
  return var1 + var2;
}

double Bme680Float::pressure(uint32_t adc, double t_fine) const {
  double var1 = t_fine / 2.0 - 64000.0;
  double var2 = var1 * var1 * (k.p6 / 131072.0);
  var2 = var2 + var1 * k.p5 * 2.0;
  var2 = var2 / 4.0 + k.p4 * 65536.0;
  var1 = ((k.p3 * var1 * var1) / 16384.0 + k.p2 * var1) / 524288.0;
  var1 = (1.0 + var1 / 32768.0) * k.p1;
  double p = 1048576.0 - adc;
  p = ((p - var2 / 4096.0) * 6250.0) / var1;
  var1 = (k.p9 * p * p) / 2147483648.0;
  var2 = p * (k.p8 / 32768.0);
  double var3 = (p / 256.0) * (p / 256.0) * (p / 256.0) * (k.p10 / 131072.0);
  return p + (var1 + var2 + var3 + k.p7 * 128.0) / 16.0;
}

double Bme680Float::humidity(uint32_t adc, double t) const {
  double var1 = adc - (k.h1 * 16.0 + (k.h3 / 2.0) * t);
  double var2 = var1 * ((k.h2 / 262144.0) * (1.0 + (k.h4 / 16384.0) * t + (k.h5 / 1048576.0) * t * t));
  double var3 = k.h6 / 16384.0;
  double var4 = k.h7 / 2097152.0;
  return var2 + (var3 + var4 * t) * var2 * var2;
}

Bme680Config bme680_config(const Scenario& scenario) {
  const auto& s = scenario.section("bme680");
  Bme680Config c;
  for (const auto& [key, _] : s.items())
    if (key != "present" && key != "chip_id" && key != "values" && key != "noise")
      refuse("unknown field '" + key + "'");
  int id = get_or<int>(s, "chip_id", c.chip_id);
  if (id < 0 || id > 255) refuse("chip_id must be a byte");
  c.chip_id = static_cast<uint8_t>(id);
  if (auto it = s.find("values"); it != s.end() && !it->is_null()) {
    if (!it->is_array() || it->empty()) refuse("values must be a non-empty list");
    c.values.clear();
    for (const auto& v : *it) {
      if (!v.is_object()) refuse("each value is an object");
      for (const auto& [key, _] : v.items())
        if (key != "at" && key != "temperature_c" && key != "humidity_pct" && key != "pressure_pa")
          refuse("unknown value field '" + key + "'");
      Bme680Point p;
      p.at = parse_duration(get_or<std::string>(v, "at", "0s"));
      p.temperature_c = get_or<double>(v, "temperature_c", p.temperature_c);
      p.humidity_pct = get_or<double>(v, "humidity_pct", p.humidity_pct);
      p.pressure_pa = get_or<double>(v, "pressure_pa", p.pressure_pa);
      // The chip's operating range.
      if (!(p.temperature_c >= -40 && p.temperature_c <= 85)) refuse("temperature_c outside -40..85");
      if (!(p.humidity_pct >= 0 && p.humidity_pct <= 100)) refuse("humidity_pct outside 0..100");
      if (!(p.pressure_pa >= 30000 && p.pressure_pa <= 110000)) refuse("pressure_pa outside 30000..110000");
      if (!c.values.empty() && p.at <= c.values.back().at) refuse("values must be in increasing 'at' order");
      c.values.push_back(p);
    }
  }
  c.noise = SensorNoise::parse(s, "bme680", {{"temperature_c", 10}, {"humidity_pct", 20}, {"pressure_pa", 5000}});
  return c;
}

Bme680::Bme680(Scheduler& sched, GpioPort& cs_port, int cs_pin, Bme680Config cfg)
    : RegisterDevice(256), sched_(sched), cfg_(std::move(cfg)) {
  reset();
  selected_ = !cs_port.level(cs_pin);
  cs_port.watch(static_cast<uint16_t>(1u << cs_pin), [this](int, bool level) {
    selected_ = !level;
    phase_ = Phase::Control;  // every selection begins with a control byte
    early_access_noted_ = false;
  });
}

std::vector<RegisterDevice::ResetValue> Bme680::reset_values() const {
  const auto& k = cal_;
  auto lo = [](int v) { return static_cast<uint8_t>(v & 0xFF); };
  auto hi = [](int v) { return static_cast<uint8_t>((v >> 8) & 0xFF); };
  return {
      {kChipId, cfg_.chip_id}, {kPressMsb, 0x80}, {kTempMsb, 0x80}, {kHumMsb, 0x80},
      {0x8A, lo(k.t2)}, {0x8B, hi(k.t2)}, {0x8C, lo(k.t3)},
      {0x8E, lo(k.p1)}, {0x8F, hi(k.p1)}, {0x90, lo(k.p2)}, {0x91, hi(k.p2)}, {0x92, lo(k.p3)},
      {0x94, lo(k.p4)}, {0x95, hi(k.p4)}, {0x96, lo(k.p5)}, {0x97, hi(k.p5)}, {0x98, lo(k.p7)}, {0x99, lo(k.p6)},
      {0x9C, lo(k.p8)}, {0x9D, hi(k.p8)}, {0x9E, lo(k.p9)}, {0x9F, hi(k.p9)}, {0xA0, k.p10},
      {0xE1, static_cast<uint8_t>(k.h2 >> 4)},
      {0xE2, static_cast<uint8_t>(((k.h2 & 0x0F) << 4) | (k.h1 & 0x0F))},
      {0xE3, static_cast<uint8_t>(k.h1 >> 4)},
      {0xE4, lo(k.h3)}, {0xE5, lo(k.h4)}, {0xE6, lo(k.h5)}, {0xE7, k.h6}, {0xE8, lo(k.h7)},
      {0xE9, lo(k.t1)}, {0xEA, hi(k.t1)}, {0xEB, lo(k.g2)}, {0xEC, hi(k.g2)}, {0xED, lo(k.g1)}, {0xEE, lo(k.g3)},
      {0x00, lo(k.res_heat_val)}, {0x02, static_cast<uint8_t>(k.res_heat_range << 4)},
      {0x04, static_cast<uint8_t>(k.range_sw_err << 4)},
  };
}

bool Bme680::writable(uint16_t reg) const {
  return (reg >= 0x50 && reg <= 0x75 && reg != 0x6E && reg != 0x6F) || reg == kReset;
}

uint16_t Bme680::map_address(uint8_t addr7) const {
  if (addr7 == kStatus) return kStatus;
  bool page1 = peek(kStatus) & kPageBit;
  return page1 ? addr7 : static_cast<uint16_t>(0x80 | addr7);
}

uint8_t Bme680::spi_exchange(uint8_t mosi) {
  if (!selected_) return 0xFF;
  update();
  if (sched_.now() < ready_at_) {
    if (!early_access_noted_) violation(sched_.now(), "SPI access during the start-up after reset");
    early_access_noted_ = true;  // once per selection
    return 0xFF;
  }
  switch (phase_) {
    case Phase::Control:
      addr7_ = mosi & 0x7F;
      phase_ = (mosi & 0x80) ? Phase::Read : Phase::WriteData;
      return 0xFF;
    case Phase::Read: {
      uint8_t v = bus_read(map_address(addr7_));
      addr7_ = static_cast<uint8_t>((addr7_ + 1) & 0x7F);
      return v;
    }
    case Phase::WriteData:
      bus_write(map_address(addr7_), mosi);
      phase_ = Phase::Control;  // writes come as register / value pairs
      return 0xFF;
  }
  return 0xFF;
}

uint8_t Bme680::on_read(uint16_t r, uint8_t stored) {
  if (r == kMeasStatus && measuring_) {
    uint8_t v = static_cast<uint8_t>(stored | 0x20);
    if (sched_.now() >= tph_done_at_ && done_at_ > tph_done_at_) v |= 0x40;
    return v;
  }
  return stored;
}

void Bme680::on_write(uint16_t r, uint8_t old, uint8_t value) {
  if (r == kReset) {
    reg(kReset) = 0;
    if (value == kSoftResetCmd) reset();
    return;
  }
  if (r == kStatus) {
    reg(kStatus) = value & kPageBit;  // spi_mem_page is the only writable bit
    return;
  }
  if (measuring_) {
    violation(now(), "register " + hex(r) + " written during a measurement");
    reg(r) = old;
    return;
  }
  if (r == kCtrlMeas) {
    switch (value & 3) {
      case 0: break;
      case 1: start_forced(); break;
      default:
        violation(now(), "reserved mode " + std::to_string(value & 3) + " in ctrl_meas");
        reg(kCtrlMeas) = static_cast<uint8_t>(value & ~3);
    }
  }
}

void Bme680::on_reset() {
  measuring_ = false;
  phase_ = Phase::Control;
  ready_at_ = sched_.now() + kStartup;
}

void Bme680::start_forced() {
  uint8_t meas = reg(kCtrlMeas);
  int cycles = oversampling_cycles(meas >> 5) + oversampling_cycles((meas >> 2) & 7) +
               oversampling_cycles(reg(kCtrlHum) & 7);
  Nanos start = sched_.now();
  tph_done_at_ = start + cycles * kCycle + kOverhead;
  done_at_ = tph_done_at_;
  uint8_t gas1 = reg(kCtrlGas1);
  bool heater_on = !(reg(kCtrlGas0) & 0x08);
  if ((gas1 & 0x10) && heater_on) {
    int profile = std::min(gas1 & 0x0F, 9);
    uint8_t wait = reg(static_cast<uint16_t>(kGasWait0 + profile));
    static const int mult[4] = {1, 4, 16, 64};
    done_at_ += static_cast<Nanos>((wait & 0x3F) * mult[wait >> 6]) * kMs;
  }
  reg(kMeasStatus) = static_cast<uint8_t>(reg(kMeasStatus) & 0x0F);  // new_data_0 cleared
  measuring_ = true;
}

void Bme680::update() {
  if (measuring_ && sched_.now() >= done_at_) finish_measurement();
}

Bme680Point Bme680::conditions_at(Nanos t) const {
  auto [a, b, f] = segment_at(cfg_.values, t);
  Bme680Point p;
  p.at = t;
  p.temperature_c = a.temperature_c + f * (b.temperature_c - a.temperature_c);
  p.humidity_pct = a.humidity_pct + f * (b.humidity_pct - a.humidity_pct);
  p.pressure_pa = a.pressure_pa + f * (b.pressure_pa - a.pressure_pa);
  return p;
}

namespace {

// The ADC code in [0, 2^bits) (scaled to 20 bits) whose value `f` is
// closest to `target`; `f` is monotonic in the code.
template <class F>
uint32_t invert(F f, double target, int bits, int full_bits) {
  uint32_t n = 1u << bits;
  int shift = full_bits - bits;
  auto at = [&](uint32_t k) { return f(k << shift); };
  bool rising = at(n - 1) > at(0);
  uint32_t lo = 0, hi = n - 1;
  while (lo < hi) {  // first code at or beyond the target
    uint32_t mid = lo + (hi - lo) / 2;
    if (rising ? at(mid) < target : at(mid) > target) lo = mid + 1;
    else hi = mid;
  }
  if (lo > 0 && std::fabs(at(lo - 1) - target) < std::fabs(at(lo) - target)) --lo;
  return lo << shift;
}

}  // namespace

Bme680::Raw Bme680::raw_for(double temperature_c, double humidity_pct, double pressure_pa, int temp_bits,
                            int pres_bits) const {
  Bme680Float fwd{cal_};
  Raw r{0x80000, 0x80000, 0x8000};
  if (temp_bits) r.temp = invert([&](uint32_t a) { return fwd.temperature(fwd.t_fine(a)); }, temperature_c, temp_bits, 20);
  double t_fine = fwd.t_fine(r.temp);
  if (pres_bits) r.pres = invert([&](uint32_t a) { return fwd.pressure(a, t_fine); }, pressure_pa, pres_bits, 20);
  r.hum = static_cast<uint16_t>(
      invert([&](uint32_t a) { return fwd.humidity(a, fwd.temperature(t_fine)); }, humidity_pct, 16, 16));
  return r;
}

void Bme680::finish_measurement() {
  measuring_ = false;
  ++measurements_;
  uint8_t meas = reg(kCtrlMeas);
  Bme680Point c = conditions_at(done_at_);
  c.temperature_c = cfg_.noise.apply("temperature_c", c.temperature_c, -40, 85);
  c.humidity_pct = cfg_.noise.apply("humidity_pct", c.humidity_pct, 0, 100);
  c.pressure_pa = cfg_.noise.apply("pressure_pa", c.pressure_pa, 30000, 110000);
  Raw raw = raw_for(c.temperature_c, c.humidity_pct, c.pressure_pa, result_bits(meas >> 5),
                    result_bits((meas >> 2) & 7));
  if ((reg(kCtrlHum) & 7) == 0) raw.hum = 0x8000;
  auto put20 = [this](uint16_t msb, uint32_t v) {
    reg(msb) = static_cast<uint8_t>(v >> 12);
    reg(static_cast<uint16_t>(msb + 1)) = static_cast<uint8_t>(v >> 4);
    reg(static_cast<uint16_t>(msb + 2)) = static_cast<uint8_t>((v & 0x0F) << 4);
  };
  put20(kPressMsb, raw.pres);
  put20(kTempMsb, raw.temp);
  reg(kHumMsb) = static_cast<uint8_t>(raw.hum >> 8);
  reg(kHumMsb + 1) = static_cast<uint8_t>(raw.hum);
  uint8_t gas1 = reg(kCtrlGas1);
  bool gas = done_at_ > tph_done_at_;
  reg(kGasRMsb) = gas ? static_cast<uint8_t>(kGasAdc >> 2) : 0;
  reg(kGasRLsb) = gas ? static_cast<uint8_t>(((kGasAdc & 3) << 6) | 0x20 | 0x10 | kGasRange) : 0;
  reg(kMeasStatus) = static_cast<uint8_t>(0x80 | (gas1 & 0x0F));
  reg(kMeasIndex) = static_cast<uint8_t>(reg(kMeasIndex) + 1);
  reg(kCtrlMeas) = static_cast<uint8_t>(meas & ~3);  // back to sleep
}

}  // namespace sim
