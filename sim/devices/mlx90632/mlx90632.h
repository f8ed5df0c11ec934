// Melexis MLX90632 infrared thermometer on I2C (datasheet rev. for the
// standard-accuracy chip, DSP version 5).
//
// Models: 16-bit register addresses sent most significant byte first,
// 16-bit words read and written MSB first with auto-increment, the EEPROM
// (version, calibration constants of one chip, measurement settings with
// the refresh rate), the control and status registers, continuous mode
// from power-on: each of the two alternating measurements takes the
// refresh period of EE_MEAS_1 (500 ms by default), then raises new_data
// with its cycle position and refreshes RAM_4..RAM_9, whose values are
// found by inverting the datasheet's ambient and object equations for the
// scenario's temperatures (object emissivity 1); new_data stays until the
// host writes it to 0.
// Leaves out: sleeping-step and step modes, EEPROM programming (writes are
// violations), medical and extended-range modes, addressed reset, the
// sensor's own noise (the scenario may add Gaussian noise to each result).
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/common/profile.h"
#include "devices/common/register_device.h"
#include "scheduler.h"

namespace sim {

struct Mlx90632Point {
  Nanos at = 0;
  double object_c = 36.5;
  double ambient_c = 25.0;
};

struct Mlx90632Config {
  std::vector<Mlx90632Point> values{Mlx90632Point{}};  // linear between points
  bool nack = false;                                    // fitted but never answers
  SensorNoise noise;                                    // on object_c, ambient_c
};

// Reads the "mlx90632" scenario section (present is read by the wiring).
Mlx90632Config mlx90632_config(const nlohmann::json& section);

// The chip's EEPROM constants (raw, as stored).
struct Mlx90632Eeprom {
  int32_t P_R = 5798453, P_G = 77432102, P_O = 7724, P_T = -439820;
  int32_t Ea = 4893120, Eb = 5672850, Fa = 54212650, Fb = 42617230, Ga = -14218510;
  int16_t Gb = 9830, Ka = 10650, Ha = 16384, Hb = 0;
  uint16_t version = 0x0205;
  uint16_t meas1 = 0x820D, meas2 = 0x821D;  // refresh rate code in bits 10:8
};

class Mlx90632 : public I2cRegisterDevice {
 public:
  static constexpr uint8_t kAddress = 0x3A;
  static constexpr std::string_view kSection = "mlx90632";
  static Mlx90632Config config_from(const nlohmann::json& section) { return mlx90632_config(section); }

  Mlx90632(Scheduler& sched, Mlx90632Config cfg);
  std::string_view name() const override { return "mlx90632"; }
  // MLX90632 datasheet, "Electrical specification": supply current 1 mA
  // typical while measuring (the board runs it in continuous mode), 2.5 µA
  // in sleep.
  std::vector<SupplyState> supply_states() const override { return {{"", "unpowered", 0.0}, {"", "powered", 1.0e-3}}; }
  void report_supply(Nanos t) const override { draw(t, 1); }

  const Mlx90632Eeprom& eeprom() const { return ee_; }
  // A word as the bus would read it (no hooks run); 0 for unmapped.
  uint16_t word(uint16_t address) const;
  // Test back door: sets a mapped word (no hooks run).
  void poke_word(uint16_t address, uint16_t value);
  Nanos measurement_period() const;
  Mlx90632Point conditions_at(Nanos t) const;
  uint64_t measurements() const { return completed_; }

  // RAM_4..RAM_9 for these temperatures (the inversion, exposed for tests).
  std::vector<int16_t> raw_for(double object_c, double ambient_c) const;

 protected:
  std::vector<ResetValue> reset_values() const override;
  bool writable(uint16_t index) const override;
  uint8_t on_read(uint16_t index, uint8_t stored) override;
  void on_write(uint16_t index, uint8_t old, uint8_t value) override;
  void on_reset() override;
  uint16_t register_index(uint16_t address) override;
  Nanos now() const override { return sched_.now(); }

 private:
  void update();
  void set_word(uint16_t address, uint16_t value);

  Scheduler& sched_;
  Mlx90632Config cfg_;
  Mlx90632Eeprom ee_;
  Nanos started_ = 0;
  uint64_t completed_ = 0;
  bool new_data_ = false;
  int cycle_pos_ = 0;
};

}  // namespace sim
