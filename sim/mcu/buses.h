// I2C and SPI controllers at transaction level. Device models attach behind
// the small interfaces below; timing follows the controller's configured
// clock so a transfer costs the virtual time it takes on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

enum class I2cAck { Ack, Nack, Stall };

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // Addressed after a (repeated) start; `read` is the R/W bit.
  virtual I2cAck i2c_start(bool read) = 0;
  virtual I2cAck i2c_write(uint8_t byte) = 0;
  // `last` is true when the master will NACK this byte.
  virtual uint8_t i2c_read(bool last) = 0;
  virtual void i2c_stop() = 0;
};

class I2cBus : public Peripheral {
 public:
  explicit I2cBus(std::function<uint32_t()> kernel_hz) : kernel_hz_(std::move(kernel_hz)) {}

  void attach(uint8_t address7, I2cDevice* dev) { devices_[address7] = dev; }
  void detach(uint8_t address7) { devices_.erase(address7); }

  struct Result {
    I2cAck ack = I2cAck::Ack;
    Nanos duration = 0;  // time on the wire until the transfer ended
  };
  // One transfer: optional write phase, optional read phase after a repeated
  // start, then stop. Either phase may be empty.
  Result transfer(uint8_t address7, const uint8_t* out, std::size_t n_out, uint8_t* in, std::size_t n_in);

  Nanos bit_time() const;
  uint32_t timing = 0;
  bool enabled = false;

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  std::function<uint32_t()> kernel_hz_;
  std::map<uint8_t, I2cDevice*> devices_;
};

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  // One full-duplex byte; a device whose chip select is high returns 0xFF
  // and ignores `mosi`.
  virtual uint8_t spi_exchange(uint8_t mosi) = 0;
};

class SpiBus : public Peripheral {
 public:
  explicit SpiBus(std::function<uint32_t()> pclk_hz) : pclk_hz_(std::move(pclk_hz)) {}

  void attach(SpiDevice* dev) { devices_.push_back(dev); }
  uint8_t exchange(uint8_t mosi);
  Nanos byte_time() const;
  // Observer of the bus (a logic trace): a byte exchange that begins now and
  // lasts byte_time().
  std::function<void(uint8_t mosi, uint8_t miso)> on_exchange;

  uint32_t prescaler = 2;
  bool enabled = false;

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  std::function<uint32_t()> pclk_hz_;
  std::vector<SpiDevice*> devices_;
  uint8_t last_rx_ = 0xFF;
};

}  // namespace sim
