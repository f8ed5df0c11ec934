// DS18B20 digital thermometer alone on a 1-Wire line (one GPIO pin with the
// board's pull-up), on its own supply, seen only through the line's level:
// the level is the wired AND of the microcontroller's pin and the probe.
//
// Models: reset and presence (the pulse at the earliest end of the
// datasheet's window, 15 us after the release for 60 us, so a master must
// sample where every part answers); write slots judged by their low time
// (1-15 us a 1, 60-120 us a 0); read slots in which a 0 holds the line from
// the falling edge to just past the 15 us the data is valid; slot length (60
// us) and recovery (1 us); Skip ROM, Read ROM, Match ROM, Convert T, Read
// Scratchpad (nine bytes with their CRC), Write Scratchpad and Read Power
// Supply; the conversion time of the configured resolution (93.75-750 ms),
// during which read slots return 0 and the scratchpad keeps its last value;
// the power-on scratchpad (85 C). Every slot outside the datasheet's limits is
// recorded as a violation with its measured time.
// Leaves out: Search ROM, alarm search, the EEPROM commands (Copy Scratchpad,
// Recall E2), parasite power, overdrive (the DS18B20 has none), self-heating.
// The scenario may add Gaussian noise to each conversion.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/common/profile.h"
#include "devices/device.h"
#include "gpio.h"
#include "scheduler.h"

namespace sim {

struct Ds18b20Config {
  bool present = true;
  bool shorted = false;  // the line shorted to ground: held low for good
  int resolution = 12;   // bits, 9-12: the setting the probe powers up with
  struct Point {
    Nanos at;
    double celsius;
  };
  // Temperature over time, linear between points (at least one point).
  std::vector<Point> temperature{{0, 21.5}};
  SensorNoise noise;  // on c

  // The probe's temperature at virtual time `t`.
  double celsius_at(Nanos t) const;
  // From a scenario's "ds18b20" section; unknown or bad fields are refused.
  static Ds18b20Config from(const nlohmann::json& section);
};

struct Ds18b20Timing {
  Nanos reset_low = 480 * kUs;        // tRSTL, minimum
  Nanos reset_high = 480 * kUs;       // tRSTH, minimum
  Nanos presence_wait = 15 * kUs;     // tPDHIGH, 15-60 us
  Nanos presence_low = 60 * kUs;      // tPDLOW, 60-240 us
  Nanos slot = 60 * kUs;              // tSLOT, minimum
  Nanos recovery = 1 * kUs;           // tREC, minimum
  Nanos low_min = 1 * kUs;            // tLOW1 / tLOWR, minimum
  Nanos low1_max = 15 * kUs;          // tLOW1, maximum
  Nanos low0_min = 60 * kUs;          // tLOW0
  Nanos low0_max = 120 * kUs;
  Nanos write_sample = 30 * kUs;      // this part samples a write 30 us in (15-60 us)
  Nanos read_valid = 15 * kUs;        // tRDV: a master samples a read before this
  Nanos read_hold = 16 * kUs;         // a 0 is released just past tRDV
};

class Ds18b20 : public Device {
 public:
  Ds18b20(Scheduler& sched, GpioPort& port, int pin, Ds18b20Config config, Ds18b20Timing timing = {});

  std::string_view name() const override { return "ds18b20"; }
  // DS18B20 datasheet (Maxim 19-7487), "DC Electrical Characteristics":
  // standby 750 nA typical, 1 mA while converting; conversions are not told
  // apart yet, so the probe is counted in standby.
  std::vector<SupplyState> supply_states() const override { return {{"", "unpowered", 0.0}, {"", "powered", 750e-9}}; }
  void report_supply(Nanos t) const override { draw(t, 1); }

  // The 9-byte scratchpad as a Read Scratchpad would send it now.
  std::vector<uint8_t> scratchpad();
  static uint8_t crc8(const uint8_t* data, std::size_t n);
  const std::vector<uint8_t>& rom() const { return rom_; }

  // Bits the probe took from write slots, oldest first (the last 4096).
  const std::deque<uint8_t>& written_bits() const { return written_bits_; }
  // Bytes the probe took, commands and data alike (the last 4096).
  const std::deque<uint8_t>& written_bytes() const { return written_bytes_; }
  uint64_t conversions() const { return conversions_; }
  uint64_t resets() const { return resets_; }

  Ds18b20Config& config() { return config_; }
  // A disturbance on the line: the next transfer the probe sends (a
  // scratchpad or ROM code) arrives with byte `index` XORed with `mask`.
  void disturb_next_send(std::size_t index, uint8_t mask) { disturb_ = {index, mask}; }

 private:
  enum class State {
    WaitReset,   // ignores slots until a reset
    RomCommand,  // after a reset: takes a ROM command
    MatchRom,    // takes the 64 bits of a ROM code
    Function,    // selected: takes a function command
    WriteScratch,
    Send,        // read slots answer the bits in out_
    Status,      // read slots answer conversion busy (0) or done (1)
  };

  void line_changed(bool level);
  void falling_edge(Nanos t);
  void rising_edge(Nanos t, bool own);
  void reset_seen(Nanos t);
  void write_bit(bool bit);
  void take_byte(uint8_t b);
  void send(std::vector<uint8_t> bytes);
  bool next_read_bit(Nanos t);
  void finish_conversion(Nanos t);
  void drive(bool low);
  bool receiving() const;

  Scheduler& sched_;
  GpioPort& port_;
  int pin_;
  Ds18b20Config config_;
  Ds18b20Timing timing_;

  // Line.
  bool own_change_ = false;   // a level change the probe itself caused
  bool driving_ = false;
  bool slot_open_ = false;     // a falling edge by the master, no rise yet
  bool slot_is_read_ = false;
  bool first_after_reset_ = false;
  bool seen_slot_ = false;
  Nanos fall_ = 0, last_rise_ = 0, last_slot_fall_ = 0, reset_rise_ = 0;
  uint64_t epoch_ = 0;  // invalidates the line actions of an earlier reset

  // Protocol.
  State state_ = State::WaitReset;
  uint8_t shift_ = 0;
  int bit_count_ = 0;
  int match_bits_ = 0;
  bool match_ok_ = true;
  std::vector<uint8_t> write_buf_;
  std::vector<uint8_t> out_;
  std::size_t out_bit_ = 0;
  struct Disturbance {
    std::size_t index = 0;
    uint8_t mask = 0;
  } disturb_;

  // Chip.
  std::vector<uint8_t> rom_;
  int16_t temp_raw_ = 0x0550;  // 85 C at power-on
  uint8_t th_ = 0x4B, tl_ = 0x46, config_reg_ = 0x7F;
  bool converting_ = false;
  Nanos conversion_done_ = 0;
  uint64_t conversions_ = 0, resets_ = 0;
  std::deque<uint8_t> written_bits_;
  std::deque<uint8_t> written_bytes_;
};

}  // namespace sim
