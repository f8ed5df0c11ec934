// A memory-mapped peripheral as the firmware's register accesses see it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace sim {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual uint32_t read(uint16_t offset) = 0;
  virtual void write(uint16_t offset, uint32_t value) = 0;
  // Accesses with their width in bytes (1, 2 or 4). Most registers do not
  // care; one that does (a FIFO data register packing frames) overrides these.
  virtual uint32_t read_sized(uint16_t offset, unsigned /*bytes*/) { return read(offset); }
  virtual void write_sized(uint16_t offset, uint32_t value, unsigned /*bytes*/) { write(offset, value); }
  // For a register that reads without side effects and changes only with
  // time: the virtual time until which its value stays as it is now, unless
  // a scheduled event or a bus access changes it first. 0 for every other
  // register. Lets the processor pass over a loop polling it (see Mcu).
  virtual uint64_t steady_until(uint16_t /*offset*/) const { return 0; }

  // Whether the model overrides the sized accesses (else the bus calls
  // read/write directly), and the offset of its one register with a
  // steady_until, or -1 (the bus watches only that register's reads for
  // polling loops).
  bool sized_access() const { return sized_access_; }
  int steady_register() const { return steady_register_; }

  // Where the model reports an access it cannot carry out as meant; set
  // when the block is placed in the address space.
  void set_violation_sink(std::function<void(std::string)> sink) { sink_ = std::move(sink); }

 protected:
  bool sized_access_ = false;
  int steady_register_ = -1;

  // Reports are rare; they are kept out of line so that a register access,
  // which may report, does not pay for building the text.
  [[gnu::cold, gnu::noinline]] void violation(std::string what) const {
    if (sink_) sink_(std::move(what));
  }
  [[gnu::cold, gnu::noinline]] void violation(const char* what) const { violation(std::string(what)); }
  // printf-style, for a text with values in it.
  [[gnu::cold, gnu::noinline, gnu::format(printf, 2, 3)]] void violationf(const char* format, ...) const;

 private:
  std::function<void(std::string)> sink_;
};

}  // namespace sim
