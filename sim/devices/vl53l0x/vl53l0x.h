// VL53L0X time-of-flight ranging sensor on I2C (ST data sheet DocID029104:
// I2C protocol, XSHUT and GPIO1 pins, boot time, reference registers).
//
// Models: an 8-bit register index with auto-increment, 16- and 32-bit
// values most significant byte first; hardware standby while XSHUT is low
// (no acknowledge, registers back to their reset values) and 1.2 ms boot
// after it rises; the reference registers 0xC0 = 0xEE, 0xC1 = 0xAA,
// 0xC2 = 0x10, 0x51 = 0x0099, 0x61 = 0x0000; the internal page behind
// 0xFF / 0x80 holding the stop variable (0x91); SYSRANGE_START (0x00):
// single shot, back-to-back and timed continuous ranging (period register
// 0x04 in oscillator ticks, OSC_CALIBRATE_VAL ticks per ms), the VHV (0x41)
// and phase (0x01 with sequence 0x02) reference calibrations; a measurement
// takes the timing budget the sequence steps, VCSEL periods and timeouts
// (0x01, 0x46, 0x50, 0x51, 0x70, 0x71) give; the result: interrupt status
// 0x13 set at its end, the range in mm at 0x1E (8190 with no target or
// beyond 2 m), cleared by SYSTEM_INTERRUPT_CLEAR (0x0B); the open-drain
// interrupt output GPIO1 with the polarity of 0x84 bit 4 (needs the board's
// pull-up). Accesses to registers outside this map, a measurement started
// without the stop variable restored and a command while ranging are
// recorded as violations.
// Leaves out: the reference-SPAD and tuning tables, signal rate, ambient
// and sigma limits (every target returns its distance), range status codes
// (0x14 reads 0), threshold interrupt modes, the I2C address change, the
// sensor's own noise (the scenario may add Gaussian noise to each range).
#pragma once

#include <optional>

#include "devices/common/profile.h"
#include "devices/common/register_device.h"
#include "gpio.h"

namespace sim {

struct Vl53l0xConfig {
  Profile<std::optional<double>> mm{std::optional<double>{500.0}};  // nullopt: no target
  bool nack = false;
  bool stall = false;
  SensorNoise noise;  // on mm
};

Vl53l0xConfig vl53l0x_config(const nlohmann::json& section);

class Vl53l0x : public I2cRegisterDevice {
 public:
  static constexpr uint16_t kNoTarget = 8190;
  static constexpr Nanos kBootTime = 1200 * kUs;
  static constexpr uint8_t kStopVariable = 0x3C;
  static constexpr uint16_t kOscPerMs = 0x00BC;

  static constexpr std::string_view kSection = "vl53l0x";
  static Vl53l0xConfig config_from(const nlohmann::json& section) { return vl53l0x_config(section); }

  // XSHUT and GPIO1 are pins `xshut_pin` and `int_pin` of `port`.
  Vl53l0x(Scheduler& sched, GpioPort& port, int xshut_pin, int int_pin, Vl53l0xConfig cfg);
  std::string_view name() const override { return "VL53L0X"; }
  // VL53L0X datasheet (DocID029104), "Current consumption": software
  // standby 5 µA typical, hardware standby (XSHUT low) 5 µA, ranging 19 mA
  // average. Counted in standby between its short ranging operations,
  // which are not told apart yet.
  std::vector<SupplyState> supply_states() const override { return {{"", "unpowered", 0.0}, {"", "powered", 5e-6}}; }
  void report_supply(Nanos t) const override { draw(t, 1); }

  I2cAck i2c_start(bool read) override;

  // Timing budget of one measurement under the current registers, us.
  uint32_t budget_us() const;
  int measurements() const { return measurements_; }

 protected:
  std::vector<ResetValue> reset_values() const override;
  bool readable(uint16_t reg) const override;
  bool writable(uint16_t reg) const override;
  uint8_t on_read(uint16_t reg, uint8_t stored) override;
  void on_write(uint16_t reg, uint8_t old, uint8_t now) override;
  void on_reset() override;
  Nanos now() const override { return sched_.now(); }

 private:
  enum class Mode { Idle, Calibrating, Single, BackToBack, Timed };
  bool awake() const;
  void start(Mode mode, Nanos duration);
  void command(uint8_t value);
  void finish(uint64_t gen);
  void update_pin();
  uint16_t reg16(uint16_t r) const { return static_cast<uint16_t>((reg(r) << 8) | reg(static_cast<uint16_t>(r + 1))); }

  Scheduler& sched_;
  GpioPort& port_;
  int xshut_pin_, int_pin_;
  Vl53l0xConfig cfg_;
  bool powered_ = false;
  Nanos ready_at_ = 0;
  Mode mode_ = Mode::Idle;
  uint64_t gen_ = 0;   // cancels the completion of a stopped measurement
  Nanos series_start_ = 0;
  int measurements_ = 0;
  std::optional<uint8_t> stop_written_;  // last value written to the stop variable
};

}  // namespace sim
