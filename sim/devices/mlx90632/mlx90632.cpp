#include "devices/mlx90632/mlx90632.h"

#include "devices/common/profile.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "scenario/scenario.h"

namespace sim {

namespace {

// The word map: EEPROM, control registers, RAM and the status register,
// each word two bytes (MSB first) of the register file.
constexpr uint16_t kEeBase = 0x2400, kEeWords = 0x100;
constexpr uint16_t kRegBase = 0x3000, kRegWords = 0x10;
constexpr uint16_t kRamBase = 0x4000, kRamWords = 0x40;
constexpr uint16_t kStatus = 0x3FFF, kControl = 0x3001;
constexpr int kSlots = kEeWords + kRegWords + kRamWords + 1;
constexpr uint16_t kUnmapped = 0xFFFF;

int slot_of(uint16_t a) {
  if (a >= kEeBase && a < kEeBase + kEeWords) return a - kEeBase;
  if (a >= kRegBase && a < kRegBase + kRegWords) return kEeWords + (a - kRegBase);
  if (a >= kRamBase && a < kRamBase + kRamWords) return kEeWords + kRegWords + (a - kRamBase);
  if (a == kStatus) return kSlots - 1;
  return -1;
}

uint16_t status_index() { return static_cast<uint16_t>(2 * (kSlots - 1)); }
bool is_eeprom(uint16_t index) { return index < 2 * kEeWords; }
bool is_ram(uint16_t index) { return index >= 2 * (kEeWords + kRegWords) && index < 2 * (kSlots - 1); }

constexpr uint16_t ram(int n) { return static_cast<uint16_t>(kRamBase + n - 1); }  // RAM_n

[[noreturn]] void refuse(const std::string& what) { throw ScenarioError("mlx90632: " + what); }

constexpr double kZeroCelsius = 273.15;
constexpr double k2p19 = 524288.0;

}  // namespace

Mlx90632Config mlx90632_config(const nlohmann::json& s) {
  Mlx90632Config c;
  for (const auto& [key, _] : s.items())
    if (key != "present" && key != "nack" && key != "values" && key != "noise") refuse("unknown field '" + key + "'");
  c.nack = get_or<bool>(s, "nack", false);
  if (auto it = s.find("values"); it != s.end() && !it->is_null()) {
    if (!it->is_array() || it->empty()) refuse("values must be a non-empty list");
    c.values.clear();
    for (const auto& v : *it) {
      if (!v.is_object()) refuse("each value is an object");
      for (const auto& [key, _] : v.items())
        if (key != "at" && key != "object_c" && key != "ambient_c") refuse("unknown value field '" + key + "'");
      Mlx90632Point p;
      p.at = parse_duration(get_or<std::string>(v, "at", "0s"));
      p.object_c = get_or<double>(v, "object_c", p.object_c);
      p.ambient_c = get_or<double>(v, "ambient_c", p.ambient_c);
      // The calibrated ranges of the standard-accuracy chip.
      if (!(p.ambient_c >= -20 && p.ambient_c <= 85)) refuse("ambient_c outside -20..85");
      if (!(p.object_c >= -20 && p.object_c <= 200)) refuse("object_c outside -20..200");
      if (!c.values.empty() && p.at <= c.values.back().at) refuse("values must be in increasing 'at' order");
      c.values.push_back(p);
    }
  }
  c.noise = SensorNoise::parse(s, "mlx90632", {{"object_c", 10}, {"ambient_c", 10}});
  return c;
}

Mlx90632::Mlx90632(Scheduler& sched, Mlx90632Config cfg)
    : I2cRegisterDevice(2 * kSlots, 2), sched_(sched), cfg_(std::move(cfg)) {
  nack = cfg_.nack;
  reset();
}

std::vector<RegisterDevice::ResetValue> Mlx90632::reset_values() const {
  std::vector<ResetValue> out;
  auto put = [&out](uint16_t address, uint16_t v) {
    auto i = static_cast<uint16_t>(2 * slot_of(address));
    out.push_back({i, static_cast<uint8_t>(v >> 8)});
    out.push_back({static_cast<uint16_t>(i + 1), static_cast<uint8_t>(v)});
  };
  auto put32 = [&put](uint16_t address, int32_t v) {  // low half first
    put(address, static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFF));
    put(static_cast<uint16_t>(address + 1), static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16));
  };
  put(0x240B, ee_.version);
  put32(0x240C, ee_.P_R);
  put32(0x240E, ee_.P_G);
  put32(0x2410, ee_.P_T);
  put32(0x2412, ee_.P_O);
  put32(0x2424, ee_.Ea);
  put32(0x2426, ee_.Eb);
  put32(0x2428, ee_.Fa);
  put32(0x242A, ee_.Fb);
  put32(0x242C, ee_.Ga);
  put(0x242E, static_cast<uint16_t>(ee_.Gb));
  put(0x242F, static_cast<uint16_t>(ee_.Ka));
  put(0x2481, static_cast<uint16_t>(ee_.Ha));
  put(0x2482, static_cast<uint16_t>(ee_.Hb));
  put(0x24E1, ee_.meas1);
  put(0x24E2, ee_.meas2);
  put(kControl, 0x0006);  // continuous mode
  return out;
}

uint16_t Mlx90632::word(uint16_t address) const {
  int s = slot_of(address);
  if (s < 0) return 0;
  return static_cast<uint16_t>((peek(static_cast<uint16_t>(2 * s)) << 8) | peek(static_cast<uint16_t>(2 * s + 1)));
}

void Mlx90632::poke_word(uint16_t address, uint16_t v) {
  if (slot_of(address) >= 0) set_word(address, v);
}

void Mlx90632::set_word(uint16_t address, uint16_t v) {
  int s = slot_of(address);
  reg(static_cast<uint16_t>(2 * s)) = static_cast<uint8_t>(v >> 8);
  reg(static_cast<uint16_t>(2 * s + 1)) = static_cast<uint8_t>(v);
}

uint16_t Mlx90632::register_index(uint16_t address) {
  int s = slot_of(address);
  if (s < 0) {
    violation(now(), "access to unmapped address " + hex(address));
    return kUnmapped;
  }
  return static_cast<uint16_t>(2 * s);
}

bool Mlx90632::writable(uint16_t index) const { return !is_eeprom(index) && !is_ram(index); }

Nanos Mlx90632::measurement_period() const {
  unsigned code = (word(0x24E1) >> 8) & 7;
  // 0.5 Hz at code 0, doubling up to 64 Hz at code 7 (MLX90632 datasheet,
  // EE_MEAS_1/2 refresh rate setting, bits 10:8).
  return (2000 * kMs) >> code;
}

void Mlx90632::on_reset() {
  started_ = sched_.now();
  completed_ = 0;
  new_data_ = false;
  cycle_pos_ = 0;
}

uint8_t Mlx90632::on_read(uint16_t index, uint8_t stored) {
  update();
  if (index == status_index()) return 0;
  if (index == status_index() + 1)
    return static_cast<uint8_t>((new_data_ ? 1 : 0) | (cycle_pos_ << 2));
  return stored;
}

void Mlx90632::on_write(uint16_t index, uint8_t, uint8_t value) {
  update();
  if (index == status_index() + 1 && !(value & 1)) new_data_ = false;
  if (index == static_cast<uint16_t>(2 * slot_of(kControl) + 1) && ((word(kControl) >> 1) & 3) != 3)
    violation(now(), "REG_CONTROL " + hex(word(kControl)) + ": only continuous mode is modelled");
}

Mlx90632Point Mlx90632::conditions_at(Nanos t) const {
  auto [a, b, f] = segment_at(cfg_.values, t);
  return {t, a.object_c + f * (b.object_c - a.object_c), a.ambient_c + f * (b.ambient_c - a.ambient_c)};
}

void Mlx90632::update() {
  Nanos period = measurement_period();
  uint64_t done = static_cast<uint64_t>((sched_.now() - started_) / period);
  if (done == completed_) return;
  completed_ = done;
  new_data_ = true;
  cycle_pos_ = static_cast<int>((done - 1) % 2) + 1;
  auto c = conditions_at(started_ + static_cast<Nanos>(done) * period);
  c.object_c = cfg_.noise.apply("object_c", c.object_c, -20, 200);
  c.ambient_c = cfg_.noise.apply("ambient_c", c.ambient_c, -20, 85);
  auto raw = raw_for(c.object_c, c.ambient_c);
  for (int n = 4; n <= 9; ++n) set_word(ram(n), static_cast<uint16_t>(raw[static_cast<std::size_t>(n - 4)]));
}

std::vector<int16_t> Mlx90632::raw_for(double object_c, double ambient_c) const {
  const double PR = ee_.P_R / 256.0, PG = ee_.P_G / 1048576.0, PT = ee_.P_T / 17592186044416.0,
               PO = ee_.P_O / 256.0, Gb = ee_.Gb / 1024.0, Ka = ee_.Ka / 1024.0;
  // Ta = PO + (AMB - PR) / PG + PT (AMB - PR)^2, solved for AMB by Newton
  // from the linear part.
  double d = (ambient_c - PO) * PG;
  for (int i = 0; i < 20; ++i) {
    double f = PO + d / PG + PT * d * d - ambient_c;
    d -= f / (1.0 / PG + 2.0 * PT * d);
  }
  double ratio = (PR + d) / k2p19;  // AMB / 2^19 = x / (RAM_9 + Gb x), x = RAM_6 / 12
  // The largest reference word that keeps both words in range.
  double r = std::min(30000.0, 2700.0 * (1.0 / ratio - Gb));
  double x = ratio * r / (1.0 - Gb * ratio);
  auto ram6 = static_cast<int16_t>(std::lround(12.0 * x));
  x = ram6 / 12.0;
  auto ram9 = static_cast<int16_t>(std::lround(x / ratio - Gb * x));

  // The object signal for these words.
  double amb = x / (ram9 + Gb * x) * k2p19;
  double ta_dut = (amb - ee_.Eb / 256.0) / (ee_.Ea / 65536.0) + 25.0;
  double fa = ee_.Fa / 70368744177664.0, fb = ee_.Fb / 68719476736.0, ga = ee_.Ga / 68719476736.0,
         ha = ee_.Ha / 16384.0, hb = ee_.Hb / 1024.0;
  double tok = object_c + hb + kZeroCelsius, tak = ta_dut + kZeroCelsius;
  double sto = (std::pow(tok, 4) - std::pow(tak, 4)) * fa * ha * (1.0 + ga * (object_c - 25.0) + fb * (ta_dut - 25.0));
  double s = sto * (ram9 + Ka * x) / k2p19;
  // Two measurements, two equal readings each; together in half counts.
  long n = std::lround(2.0 * s);
  n = std::clamp(n, -65534L, 65534L);
  auto first = static_cast<int16_t>(std::floor(n / 2.0));
  auto second = static_cast<int16_t>(n - first);
  return {first, first, ram6, second, second, ram9};
}

}  // namespace sim
