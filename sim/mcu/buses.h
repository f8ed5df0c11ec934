// What device models on the board's buses implement. The controllers that
// drive them are in i2c.h and spi.h.
#pragma once

#include <cstdint>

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

class SpiDevice {
 public:
  virtual ~SpiDevice() = default;
  // One full-duplex byte; a device whose chip select is high returns 0xFF
  // and ignores `mosi`.
  virtual uint8_t spi_exchange(uint8_t mosi) = 0;
};

}  // namespace sim
