#include "devices/vl53l0x/vl53l0x.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

enum : uint16_t {
  SYSRANGE_START = 0x00,
  SEQUENCE_CONFIG = 0x01,
  INTERMEASUREMENT_PERIOD = 0x04,
  INTERRUPT_CONFIG_GPIO = 0x0A,
  INTERRUPT_CLEAR = 0x0B,
  RESULT_INTERRUPT_STATUS = 0x13,
  RESULT_RANGE_STATUS = 0x14,
  RESULT_RANGE_MM = 0x1E,
  MSRC_TIMEOUT = 0x46,
  PRE_RANGE_VCSEL_PERIOD = 0x50,
  PRE_RANGE_TIMEOUT = 0x51,
  FINAL_RANGE_VCSEL_PERIOD = 0x70,
  FINAL_RANGE_TIMEOUT = 0x71,
  POWER_FORCE = 0x80,
  GPIO_HV_MUX_ACTIVE_HIGH = 0x84,
  STOP_VARIABLE = 0x91,
  OSC_CALIBRATE_VAL = 0xF8,
  PAGE_SELECT = 0xFF,
};

constexpr Nanos kCalibrationTime = 5 * kMs;  // not in the data sheet; a few ms on real parts
constexpr double kMaxRangeMm = 2000.0;

bool known(uint16_t r) {
  switch (r) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x0A: case 0x0B: case 0x13:
    case 0x44: case 0x45: case 0x46: case 0x50: case 0x51: case 0x52: case 0x60: case 0x61: case 0x62:
    case 0x70: case 0x71: case 0x72: case 0x80: case 0x84: case 0x88: case 0x89: case 0xC0: case 0xC1:
    case 0xC2: case 0xF8: case 0xF9: case 0xFF:
      return true;
    default:
      return r >= RESULT_RANGE_STATUS && r < RESULT_RANGE_STATUS + 12;
  }
}

bool read_only(uint16_t r) {
  return (r >= RESULT_INTERRUPT_STATUS && r < RESULT_RANGE_STATUS + 12) || (r >= 0xC0 && r <= 0xC2) || r == 0xF8 ||
         r == 0xF9;
}

}  // namespace

Vl53l0xConfig vl53l0x_config(const nlohmann::json& s) {
  check_fields(s, "vl53l0x", {"present", "nack", "stuck_bus", "mm", "noise"});
  Vl53l0xConfig c;
  if (auto it = s.find("mm"); it != s.end()) {
    c.mm = Profile<std::optional<double>>::parse(*it, "mm", [](const nlohmann::json& v) -> std::optional<double> {
      if (v.is_null() || v == "none") return std::nullopt;
      if (!v.is_number() || !(v.get<double>() >= 0) || v.get<double>() > 100000)
        throw ScenarioError("distance 'mm' must be a number from 0 to 100000, or \"none\" / null for no target");
      return v.get<double>();
    });
  }
  c.nack = get_or<bool>(s, "nack", false);
  c.stall = get_or<bool>(s, "stuck_bus", false);
  c.noise = SensorNoise::parse(s, "vl53l0x", {{"mm", 1000}});
  return c;
}

Vl53l0x::Vl53l0x(Scheduler& sched, GpioPort& port, int xshut_pin, int int_pin, Vl53l0xConfig cfg)
    : I2cRegisterDevice(256, 1), sched_(sched), port_(port), xshut_pin_(xshut_pin), int_pin_(int_pin),
      cfg_(std::move(cfg)) {
  nack = cfg_.nack;
  stall = cfg_.stall;
  reset();
  powered_ = port_.level(xshut_pin_);
  port_.watch(static_cast<uint16_t>(1u << xshut_pin_), [this](int, bool level) {
    reset();
    powered_ = level;
    ready_at_ = sched_.now() + kBootTime;
    update_pin();
  });
  update_pin();
}

std::vector<RegisterDevice::ResetValue> Vl53l0x::reset_values() const {
  return {{SEQUENCE_CONFIG, 0xFF}, {0x44, 0x00}, {0x45, 0x20}, {MSRC_TIMEOUT, 0x0B}, {PRE_RANGE_VCSEL_PERIOD, 0x06},
          {PRE_RANGE_TIMEOUT, 0x00}, {0x52, 0x99}, {FINAL_RANGE_VCSEL_PERIOD, 0x04}, {FINAL_RANGE_TIMEOUT, 0x02},
          {0x72, 0x9C}, {GPIO_HV_MUX_ACTIVE_HIGH, 0x01}, {0xC0, 0xEE}, {0xC1, 0xAA}, {0xC2, 0x10},
          {OSC_CALIBRATE_VAL, kOscPerMs >> 8}, {0xF9, kOscPerMs & 0xFF}};
}

void Vl53l0x::on_reset() {
  mode_ = Mode::Idle;
  ++gen_;
  stop_written_.reset();
}

bool Vl53l0x::awake() const { return powered_ && sched_.now() >= ready_at_; }

I2cAck Vl53l0x::i2c_start(bool read) {
  if (!awake()) return I2cAck::Nack;
  return I2cRegisterDevice::i2c_start(read);
}

bool Vl53l0x::readable(uint16_t r) const {
  if (r == STOP_VARIABLE) return reg(PAGE_SELECT) == 1;
  return known(r);
}

bool Vl53l0x::writable(uint16_t r) const { return readable(r) && !read_only(r); }

uint8_t Vl53l0x::on_read(uint16_t r, uint8_t stored) {
  if (r == STOP_VARIABLE) return kStopVariable;
  return stored;
}

void Vl53l0x::on_write(uint16_t r, uint8_t, uint8_t value) {
  if (r == STOP_VARIABLE) {
    stop_written_ = value;
    return;
  }
  if (r == SYSRANGE_START && reg(PAGE_SELECT) != 1) command(value);
  if (r == INTERRUPT_CLEAR && (value & 1)) reg(RESULT_INTERRUPT_STATUS) = 0;
  if (r == INTERRUPT_CLEAR || r == INTERRUPT_CONFIG_GPIO || r == GPIO_HV_MUX_ACTIVE_HIGH) update_pin();
}

void Vl53l0x::command(uint8_t value) {
  bool continuous = mode_ == Mode::BackToBack || mode_ == Mode::Timed;
  if (value == 0x00 || (value == 0x01 && continuous)) {  // stop
    mode_ = Mode::Idle;
    ++gen_;
    return;
  }
  if (mode_ != Mode::Idle) violation(sched_.now(), "SYSRANGE_START " + hex(value) + " while busy");
  uint8_t steps = reg(SEQUENCE_CONFIG);
  switch (value) {
    case 0x41:
      if (steps != 0x01) violation(sched_.now(), "VHV calibration with sequence config " + hex(steps));
      start(Mode::Calibrating, kCalibrationTime);
      break;
    case 0x01:
      if (steps == 0x02) start(Mode::Calibrating, kCalibrationTime);
      else start(Mode::Single, budget_us() * kUs);
      break;
    case 0x02:
    case 0x04:
      if (stop_written_ != kStopVariable)
        violation(sched_.now(), "continuous ranging started without the stop variable restored");
      series_start_ = sched_.now();
      start(value == 0x02 ? Mode::BackToBack : Mode::Timed, budget_us() * kUs);
      break;
    default:
      violation(sched_.now(), "SYSRANGE_START mode " + hex(value) + " not supported");
      break;
  }
}

void Vl53l0x::start(Mode mode, Nanos duration) {
  mode_ = mode;
  uint64_t gen = ++gen_;
  sched_.after(duration, [this, gen] { finish(gen); });
}

void Vl53l0x::finish(uint64_t gen) {
  if (gen != gen_ || !powered_) return;
  Mode was = mode_;
  if (was != Mode::Calibrating) {
    auto d = cfg_.mm.at(sched_.now());
    if (d) d = cfg_.noise.apply("mm", *d, 0, 100000);
    uint16_t mm = (!d || *d > kMaxRangeMm) ? kNoTarget : static_cast<uint16_t>(std::lround(*d));
    reg(RESULT_RANGE_MM) = static_cast<uint8_t>(mm >> 8);
    reg(RESULT_RANGE_MM + 1) = static_cast<uint8_t>(mm);
    ++measurements_;
  }
  reg(RESULT_INTERRUPT_STATUS) = 0x04;  // new sample ready
  update_pin();
  Nanos budget = budget_us() * kUs;
  if (was == Mode::BackToBack) {
    start(Mode::BackToBack, budget);
  } else if (was == Mode::Timed) {
    // The next measurement starts one period after this one did, or at once
    // when the budget is longer than the period.
    uint32_t ticks = (uint32_t{reg(INTERMEASUREMENT_PERIOD)} << 24) | (uint32_t{reg(INTERMEASUREMENT_PERIOD + 1)} << 16) |
                     (uint32_t{reg(INTERMEASUREMENT_PERIOD + 2)} << 8) | reg(INTERMEASUREMENT_PERIOD + 3);
    uint16_t osc = reg16(OSC_CALIBRATE_VAL);
    Nanos period = osc ? static_cast<Nanos>(ticks) * kMs / osc : static_cast<Nanos>(ticks) * kMs;
    Nanos started = sched_.now() - budget;
    Nanos next = std::max(sched_.now(), started + period);
    mode_ = Mode::Timed;
    uint64_t g = ++gen_;
    sched_.at(next + budget, [this, g] { finish(g); });
  } else {
    mode_ = Mode::Idle;
  }
}

void Vl53l0x::update_pin() {
  if (!powered_) {
    port_.drive(int_pin_, Drive::None);
    return;
  }
  bool asserted = (reg(RESULT_INTERRUPT_STATUS) & 7) && (reg(INTERRUPT_CONFIG_GPIO) & 7);
  bool active_high = reg(GPIO_HV_MUX_ACTIVE_HIGH) & 0x10;
  // Open drain: the chip can only pull the line low.
  bool pull_low = active_high ? !asserted : asserted;
  port_.drive(int_pin_, pull_low ? Drive::Low : Drive::None);
}

uint32_t Vl53l0x::budget_us() const {
  auto macro_ns = [](uint32_t pclks) { return 2304.0 * pclks * 1.655; };
  auto decode = [](uint16_t v) { return (static_cast<uint32_t>(v & 0xFF) << (v >> 8)) + 1; };
  uint8_t steps = reg(SEQUENCE_CONFIG);
  uint32_t pre_p = (reg(PRE_RANGE_VCSEL_PERIOD) + 1u) * 2, fin_p = (reg(FINAL_RANGE_VCSEL_PERIOD) + 1u) * 2;
  double msrc_us = (reg(MSRC_TIMEOUT) + 1u) * macro_ns(pre_p) / 1000.0;
  uint32_t pre_mclks = decode(reg16(PRE_RANGE_TIMEOUT));
  uint32_t fin_mclks = decode(reg16(FINAL_RANGE_TIMEOUT));
  if ((steps & 0x40) && fin_mclks >= pre_mclks) fin_mclks -= pre_mclks;
  double us = 1910 + 960;
  if (steps & 0x10) us += msrc_us + 590;
  if (steps & 0x08) us += 2 * (msrc_us + 690);
  else if (steps & 0x04) us += msrc_us + 660;
  if (steps & 0x40) us += pre_mclks * macro_ns(pre_p) / 1000.0 + 660;
  if (steps & 0x80) us += fin_mclks * macro_ns(fin_p) / 1000.0 + 550;
  return static_cast<uint32_t>(us);
}

}  // namespace sim
