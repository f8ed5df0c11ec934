// VEML6030 ambient light sensor on I2C (Vishay data sheet and the
// application note "Designing the VEML6030 into an Application").
//
// Models: 16-bit registers selected by a command code and sent low byte
// first (a write is the code and two data bytes; a read is the code, a
// repeated start and two bytes), ALS_CONF reset to 0x0001 (shut down), the
// ID register (0xC481 for address 0x48), read-only result registers and
// unknown command codes recorded as violations, a half-written word.
// Measurement: from power-on (SD cleared) one result per integration time
// (25 to 800 ms, plus the power-saving wait when PSM is enabled); until the
// first integration completes the result registers keep what they held
// (zero after reset, the last result after a shutdown); counts = lux /
// (0.0036 lx x 2 / gain x 800 ms / IT), saturating at 65535; the white
// channel is the ALS count times the scenario's white_ratio. A new
// configuration restarts the integration. The threshold-window interrupt
// flags of ALS_INT with persistence, cleared by reading ALS_INT.
// Leaves out: the INT pin (not wired on this board), spectral response,
// the sensor's own noise (the scenario may add Gaussian noise to each
// result's lux), temperature drift and the 2.5 ms wake-up before the first
// integration.
#pragma once

#include "devices/common/profile.h"
#include "devices/common/register_device.h"

namespace sim {

struct Veml6030Config {
  Profile<double> lux{250.0};
  double white_ratio = 1.3;
  bool nack = false;
  bool stall = false;
  SensorNoise noise;  // on lux
};

Veml6030Config veml6030_config(const nlohmann::json& section);

class Veml6030 : public I2cRegisterDevice {
 public:
  static constexpr std::string_view kSection = "veml6030";
  static Veml6030Config config_from(const nlohmann::json& section) { return veml6030_config(section); }

  Veml6030(Scheduler& sched, Veml6030Config cfg);
  std::string_view name() const override { return "VEML6030"; }
  // VEML6030 datasheet (Vishay 84366), "Basic characteristics": 45 µA
  // typical while measuring, 0.5 µA shut down. Counted measuring once
  // powered (the board powers it on at start).
  std::vector<SupplyState> supply_states() const override { return {{"", "unpowered", 0.0}, {"", "powered", 45e-6}}; }
  void report_supply(Nanos t) const override { draw(t, 1); }

  // The 16-bit register behind a command code (test back door).
  uint16_t word(uint8_t code) const { return static_cast<uint16_t>(peek(code) | (peek(code + kHigh) << 8)); }
  // lx per count under the current ALS_CONF.
  double resolution() const;

 protected:
  static constexpr uint16_t kHigh = 0x100;  // register-file index of a word's high byte

  std::vector<ResetValue> reset_values() const override;
  bool readable(uint16_t index) const override;
  bool writable(uint16_t index) const override;
  uint8_t on_read(uint16_t index, uint8_t stored) override;
  void on_write(uint16_t index, uint8_t old, uint8_t now) override;
  void on_reset() override;
  void on_stop() override;
  uint16_t next_index(uint16_t index) const override;
  Nanos now() const override { return sched_.now(); }

 private:
  void set_word(uint8_t code, uint16_t value);
  void refresh();
  Nanos integration() const;
  Nanos cycle() const;

  Scheduler& sched_;
  Veml6030Config cfg_;
  bool low_written_ = false;
  uint16_t conf_ = 0, psm_ = 0;  // configuration in force (a word counts once whole)
  Nanos since_ = 0;        // start of the current run of integrations
  int64_t results_ = 0;    // results of this run already latched
  int persistence_high_ = 0, persistence_low_ = 0;
};

}  // namespace sim
