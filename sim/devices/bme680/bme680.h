// Bosch BME680 environmental sensor in 4-wire SPI mode (datasheet
// BST-BME680-DS001), seen through its chip select pin and the SPI bus.
//
// Models: the control byte (read flag in bit 7, seven address bits), the two
// SPI memory pages chosen by spi_mem_page (status register 0x73, reachable
// from both pages), auto-incremented reads and register/value pair writes,
// the datasheet's reset values (data registers 0x80000 / 0x8000, page 0),
// chip ID, soft reset (0xB6 to 0xE0) with its 2 ms start-up, the calibration
// registers (plausible constants of one chip), forced mode: the measurement
// takes its oversampling cycles plus the heater's gas_wait time, shows
// measuring / gas_measuring meanwhile, then new_data_0 and the raw ADC
// values for the scenario's temperature, humidity and pressure, found by
// inverting the datasheet's floating-point compensation; the ADC resolution
// follows oversampling (16 + osrs - 1 bits, IIR off); the scenario's noise,
// if any, is added to each measurement's temperature, humidity and pressure.
// Leaves out: SPI mode 0/3 checks (the bus model carries bytes only), the IIR
// filter, 3-wire SPI and I2C, heater physics (gas ADC fixed, always valid and
// stable), sequential / parallel modes of later chips.
// Violations: writes to read-only registers, mode changes or settings while
// measuring, access during the start-up after a soft reset, reserved modes.
#pragma once

#include <cstdint>
#include <vector>

#include "buses.h"
#include "devices/common/profile.h"
#include "devices/common/register_device.h"
#include "gpio.h"
#include "scheduler.h"

namespace sim {

class Scenario;

struct Bme680Point {
  Nanos at = 0;
  double temperature_c = 23.45;
  double humidity_pct = 45.678;
  double pressure_pa = 101325.0;
};

struct Bme680Config {
  uint8_t chip_id = 0x61;  // another value makes a wrong chip
  // Values over time, linear between points, held before the first and
  // after the last; sorted by `at`.
  std::vector<Bme680Point> values{Bme680Point{}};
  SensorNoise noise;  // on temperature_c, humidity_pct, pressure_pa
};

// Reads the "bme680" scenario section (present is read by the wiring).
Bme680Config bme680_config(const Scenario& scenario);

// The chip's calibration, as its NVM holds it.
struct Bme680Calibration {
  uint16_t t1 = 25896;
  int16_t t2 = 26214;
  int8_t t3 = 3;
  uint16_t p1 = 36738;
  int16_t p2 = -10378;
  int8_t p3 = 88;
  int16_t p4 = 6652, p5 = -127;
  int8_t p6 = 30, p7 = 42;
  int16_t p8 = -2378, p9 = -2616;
  uint8_t p10 = 30;
  uint16_t h1 = 775, h2 = 1010;
  int8_t h3 = 0, h4 = 45, h5 = 20;
  uint8_t h6 = 120;
  int8_t h7 = -100;
  int8_t g1 = -22;
  int16_t g2 = -13450;
  int8_t g3 = 18;
  uint8_t res_heat_range = 1;
  int8_t res_heat_val = 46;
  int8_t range_sw_err = 0;
};

// The datasheet's floating-point compensation, for the model's inversion.
struct Bme680Float {
  const Bme680Calibration& k;
  double t_fine(uint32_t temp_adc) const;
  double temperature(double t_fine) const { return t_fine / 5120.0; }
  double pressure(uint32_t pres_adc, double t_fine) const;
  double humidity(uint32_t hum_adc, double temp_c) const;
};

class Bme680 : public RegisterDevice, public SpiDevice {
 public:
  Bme680(Scheduler& sched, GpioPort& cs_port, int cs_pin, Bme680Config cfg);
  Bme680(const Bme680&) = delete;
  Bme680& operator=(const Bme680&) = delete;

  std::string_view name() const override { return "bme680"; }
  // BME680 datasheet (BST-BME680-DS001), "Electrical parameter
  // specification": sleep current 0.15 µA typical. Its measurements (about
  // 0.35-0.7 mA for T, p, h; 12 mA while the gas plate heats) are not told
  // apart yet: the part is counted asleep between its short conversions.
  std::vector<SupplyState> supply_states() const override { return {{"", "unpowered", 0.0}, {"", "powered", 0.15e-6}}; }
  void report_supply(Nanos t) const override { draw(t, 1); }
  uint8_t spi_exchange(uint8_t mosi) override;

  const Bme680Calibration& calibration() const { return cal_; }
  // The raw values a measurement at these conditions gives with the
  // resolution bits of the current oversampling (tests use this).
  struct Raw {
    uint32_t temp, pres;
    uint16_t hum;
  };
  Raw raw_for(double temperature_c, double humidity_pct, double pressure_pa, int temp_bits, int pres_bits) const;
  Bme680Point conditions_at(Nanos t) const;
  uint64_t measurements() const { return measurements_; }

 protected:
  std::vector<ResetValue> reset_values() const override;
  bool writable(uint16_t reg) const override;
  uint8_t on_read(uint16_t reg, uint8_t stored) override;
  void on_write(uint16_t reg, uint8_t old, uint8_t value) override;
  void on_reset() override;
  Nanos now() const override { return sched_.now(); }

 private:
  uint16_t map_address(uint8_t addr7) const;
  void update();
  void start_forced();
  void finish_measurement();
  bool measuring() const { return measuring_; }

  Scheduler& sched_;
  Bme680Config cfg_;
  Bme680Calibration cal_;
  bool selected_ = false;
  enum class Phase { Control, Read, WriteData } phase_ = Phase::Control;
  uint8_t addr7_ = 0;
  Nanos ready_at_ = 0;  // end of the start-up after power-on or a soft reset
  bool early_access_noted_ = false;
  bool measuring_ = false;
  Nanos tph_done_at_ = 0, done_at_ = 0;
  uint64_t measurements_ = 0;
};

}  // namespace sim
