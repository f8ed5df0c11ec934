// ADXL345 / ADXL375 accelerometers on I2C (Analog Devices data sheets; the
// two share the register map and the I2C protocol).
//
// Models: the register map with reset values (DEVID 0xE5, BW_RATE 0x0A,
// INT_SOURCE 0x02), read-only and reserved registers (accesses recorded as
// violations), auto-increment over multi-byte accesses, standby until the
// Measure bit of POWER_CTL is set, samples at the output data rate of
// BW_RATE (the first one 1/ODR after Measure), the six data registers
// latched together at the start of a read (as the data sheet's multi-byte
// read advice assumes), low byte first, two's complement, right- or
// left-justified. ADXL345: 10-bit or full resolution (3.9 mg/LSB) in the
// range of DATA_FORMAT; ADXL375: 13 bits at 49 mg/LSB, DATA_FORMAT bits D3,
// D1, D0 must be written as 1. Values beyond full scale are clamped;
// the offset registers add 15.6 mg (ADXL345) or 196 mg (ADXL375) per count.
// Leaves out: the interrupt outputs and the event detection (tap / shock,
// activity, free fall, data-ready and FIFO flags), the FIFO, self-test,
// low-power mode and the sensor's own noise (the scenario may add Gaussian
// noise to each axis of each sample).
#pragma once

#include <array>

#include "devices/common/profile.h"
#include "devices/common/register_device.h"

namespace sim {

enum class AdxlPart { Adxl345, Adxl375 };

struct AdxlConfig {
  Profile<std::array<double, 3>> g{std::array<double, 3>{0.0, 0.0, 1.0}};  // X, Y, Z in g
  bool nack = false;
  bool stall = false;
  SensorNoise noise;  // on g, each axis on its own
};

// Reads an accelerometer's scenario section ("present" is the wiring's).
AdxlConfig adxl_config(const nlohmann::json& section, const std::string& name);

class Adxl : public I2cRegisterDevice {
 public:
  Adxl(Scheduler& sched, AdxlPart part, AdxlConfig cfg);
  std::string_view name() const override { return part_ == AdxlPart::Adxl345 ? "ADXL345" : "ADXL375"; }
  // ADXL345 (Rev. G) and ADXL375 (Rev. B) datasheets, Table 1
  // "Specifications", supply current: 140 µA in measurement mode at an
  // output data rate of 100 Hz or more, 0.1 µA in standby. The part is counted
  // measuring once powered (the board sets it measuring at start).
  std::vector<SupplyState> supply_states() const override { return {{"", "unpowered", 0.0}, {"", "powered", 140e-6}}; }
  void report_supply(Nanos t) const override { draw(t, 1); }

  I2cAck i2c_start(bool read) override;

  // Counts for an acceleration under the current DATA_FORMAT (for tests).
  int16_t counts(double g) const;

 protected:
  std::vector<ResetValue> reset_values() const override;
  bool readable(uint16_t reg) const override;
  bool writable(uint16_t reg) const override;
  void on_write(uint16_t reg, uint8_t old, uint8_t now) override;
  void on_reset() override;
  Nanos now() const override { return sched_.now(); }

 private:
  void latch_sample();
  bool reserved(uint16_t reg) const;

  Scheduler& sched_;
  AdxlPart part_;
  AdxlConfig cfg_;
  Nanos measure_since_ = 0;
  Nanos noise_at_ = ~Nanos{0};        // the sample the noise below belongs to
  std::array<double, 3> noise_{};
  bool measuring_ = false;
};

// The two parts as the wiring fits them, each with its scenario section.
class Adxl375 : public Adxl {
 public:
  static constexpr std::string_view kSection = "adxl375";
  static AdxlConfig config_from(const nlohmann::json& section) { return adxl_config(section, std::string(kSection)); }
  Adxl375(Scheduler& sched, AdxlConfig cfg) : Adxl(sched, AdxlPart::Adxl375, std::move(cfg)) {}
};

class Adxl345 : public Adxl {
 public:
  static constexpr std::string_view kSection = "adxl345";
  static AdxlConfig config_from(const nlohmann::json& section) { return adxl_config(section, std::string(kSection)); }
  Adxl345(Scheduler& sched, AdxlConfig cfg) : Adxl(sched, AdxlPart::Adxl345, std::move(cfg)) {}
};

}  // namespace sim
