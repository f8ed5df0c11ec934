#include "buses.h"

namespace sim {

Nanos I2cBus::bit_time() const {
  uint32_t hz = kernel_hz_();
  if (!hz) return kNever;
  uint32_t presc = (timing >> 28) & 0xFu;
  uint32_t sclh = (timing >> 8) & 0xFFu;
  uint32_t scll = timing & 0xFFu;
  // SCL low and high periods plus the clock synchronisation delays.
  uint64_t kernel_cycles = uint64_t(presc + 1) * (scll + 1 + sclh + 1) + 4;
  return kernel_cycles * 1'000'000'000ull / hz;
}

I2cBus::Result I2cBus::transfer(uint8_t address7, const uint8_t* out, std::size_t n_out, uint8_t* in,
                                std::size_t n_in) {
  Result r;
  Nanos bit = bit_time();
  Nanos byte = 9 * bit;
  auto it = devices_.find(address7);
  I2cDevice* dev = it == devices_.end() ? nullptr : it->second;
  r.duration = byte + 2 * bit;  // start, address, stop
  if (!dev) {
    r.ack = I2cAck::Nack;
    return r;
  }
  auto finish = [&](I2cAck ack) {
    if (ack != I2cAck::Stall) dev->i2c_stop();
    r.ack = ack;
    return r;
  };
  if (n_out || !n_in) {
    I2cAck a = dev->i2c_start(false);
    if (a != I2cAck::Ack) return finish(a);
    for (std::size_t i = 0; i < n_out; ++i) {
      r.duration += byte;
      a = dev->i2c_write(out[i]);
      if (a != I2cAck::Ack) return finish(a);
    }
  }
  if (n_in) {
    r.duration += byte + bit;
    I2cAck a = dev->i2c_start(true);
    if (a != I2cAck::Ack) return finish(a);
    for (std::size_t i = 0; i < n_in; ++i) {
      r.duration += byte;
      in[i] = dev->i2c_read(i + 1 == n_in);
    }
  }
  return finish(I2cAck::Ack);
}

uint32_t I2cBus::read(uint16_t offset) {
  switch (offset) {
    case 0x00: return enabled ? 1u : 0u;
    case 0x10: return timing;
    default: return 0;  // ISR: no bus error, arbitration loss or overrun
  }
}

void I2cBus::write(uint16_t offset, uint32_t value) {
  if (offset == 0x00) enabled = value & 1u;
  if (offset == 0x10) timing = value;
}

Nanos SpiBus::byte_time() const {
  uint32_t hz = pclk_hz_();
  return hz ? uint64_t(8) * prescaler * 1'000'000'000ull / hz : kNever;
}

uint8_t SpiBus::exchange(uint8_t mosi) {
  uint8_t miso = 0xFF;
  for (auto* d : devices_) miso &= d->spi_exchange(mosi);
  last_rx_ = miso;
  if (on_exchange) on_exchange(mosi, miso);
  return miso;
}

uint32_t SpiBus::read(uint16_t offset) {
  switch (offset) {
    case 0x00: return enabled ? (1u << 6) : 0u;
    case 0x08: return 0x2u;  // TXE, not busy
    case 0x0C: return last_rx_;
    default: return 0;
  }
}

void SpiBus::write(uint16_t offset, uint32_t value) {
  if (offset == 0x00) enabled = value & (1u << 6);
  if (offset == 0x0C) exchange(static_cast<uint8_t>(value));
}

}  // namespace sim
