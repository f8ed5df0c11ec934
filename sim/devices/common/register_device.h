// What register-map chips share: a register file with the datasheet's reset
// values, hooks where a register means more than storage (a command, a data
// register refreshed by a measurement), and a back door for tests. A chip
// model is mostly its datasheet table plus those hooks; the bus protocol
// (I2C with an 8- or 16-bit register index, SPI with a read flag) is an
// adapter on top, so each model sees exactly the bytes a real chip sees.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "buses.h"
#include "devices/device.h"

namespace sim {

class RegisterDevice : public Device {
 public:
  // `size` byte-wide registers, all zero until reset() runs.
  explicit RegisterDevice(std::size_t size) : regs_(size, 0) {}

  // Test back door: no hooks run, no violations are recorded.
  uint8_t peek(uint16_t reg) const { return reg < regs_.size() ? regs_[reg] : 0; }
  void poke(uint16_t reg, uint8_t value) {
    if (reg < regs_.size()) regs_[reg] = value;
  }

  // Power-on state: the datasheet's reset values, then the model's own state.
  virtual void reset() {
    std::fill(regs_.begin(), regs_.end(), 0);
    for (const auto& [reg, value] : reset_values()) poke(reg, value);
    on_reset();
  }

  // One register access from the bus. Out-of-map indices and writes the
  // model refuses are recorded as violations and read as 0 / ignored.
  uint8_t bus_read(uint16_t reg) {
    if (reg >= regs_.size() || !readable(reg)) {
      violation(now(), "read of unknown register " + hex(reg));
      return 0;
    }
    return on_read(reg, regs_[reg]);
  }
  void bus_write(uint16_t reg, uint8_t value) {
    if (reg >= regs_.size() || !writable(reg)) {
      violation(now(), "write of " + hex(value) + " to unknown or read-only register " + hex(reg));
      return;
    }
    uint8_t old = regs_[reg];
    regs_[reg] = value;
    on_write(reg, old, value);
  }

 protected:
  struct ResetValue {
    uint16_t reg;
    uint8_t value;
  };
  virtual std::vector<ResetValue> reset_values() const { return {}; }
  virtual bool readable(uint16_t) const { return true; }
  virtual bool writable(uint16_t) const { return true; }
  // Hooks: the value a read returns (default: storage) and what a write does.
  virtual uint8_t on_read(uint16_t, uint8_t stored) { return stored; }
  virtual void on_write(uint16_t, uint8_t /*old*/, uint8_t /*now*/) {}
  virtual void on_reset() {}
  // Virtual time for violations and time-dependent state.
  virtual Nanos now() const = 0;

  uint8_t& reg(uint16_t r) { return regs_.at(r); }
  uint8_t reg(uint16_t r) const { return regs_.at(r); }

  static std::string hex(unsigned v) {
    static const char* d = "0123456789ABCDEF";
    std::string s = "0x";
    int digits = v > 0xFF ? 4 : 2;
    for (int i = digits - 1; i >= 0; --i) s += d[(v >> (4 * i)) & 0xF];
    return s;
  }

 private:
  std::vector<uint8_t> regs_;
};

// An I2C chip whose first written byte(s) after the address select a
// register, later written bytes go to successive registers, and reads come
// from successive registers (auto-increment). `index_bytes` is 1 or 2
// (16-bit indices sent most significant byte first).
class I2cRegisterDevice : public RegisterDevice, public I2cDevice {
 public:
  I2cRegisterDevice(std::size_t size, int index_bytes) : RegisterDevice(size), index_bytes_(index_bytes) {}

  // An absent chip is simply not attached; these make a fitted one misbehave.
  bool nack = false;   // never acknowledges its address
  bool stall = false;  // holds the bus (clock stretched for ever)

  I2cAck i2c_start(bool read) override {
    if (stall) {
      fault_once("stuck_bus: holds the clock low");
      return I2cAck::Stall;
    }
    if (nack) {
      fault_once("nack: address not acknowledged");
      return I2cAck::Nack;
    }
    if (!read) index_got_ = 0;
    return I2cAck::Ack;
  }
  I2cAck i2c_write(uint8_t byte) override {
    if (stall) return I2cAck::Stall;
    if (index_got_ < index_bytes_) {
      index_ = static_cast<uint16_t>(index_got_ == 0 ? byte : (index_ << 8) | byte);
      if (++index_got_ == index_bytes_) index_ = register_index(index_);
      return I2cAck::Ack;
    }
    bus_write(index_, byte);
    index_ = next_index(index_);
    return I2cAck::Ack;
  }
  uint8_t i2c_read(bool) override {
    uint8_t v = bus_read(index_);
    index_ = next_index(index_);
    return v;
  }
  void i2c_stop() override { on_stop(); }

 protected:
  // The index after an access; chips with odd auto-increment rules override.
  virtual uint16_t next_index(uint16_t index) const { return static_cast<uint16_t>(index + 1); }
  // The register-file index the address sent on the bus selects; chips with
  // a sparse or word-wide map translate here (identity by default).
  virtual uint16_t register_index(uint16_t bus_address) { return bus_address; }
  virtual void on_stop() {}

 private:
  // A standing fault is reported when it first takes effect, not per transfer.
  void fault_once(const char* what) {
    if (fault_reported_) return;
    fault_reported_ = true;
    fault(now(), what);
  }
  bool fault_reported_ = false;
  int index_bytes_;
  int index_got_ = 0;
  uint16_t index_ = 0;
};

}  // namespace sim
