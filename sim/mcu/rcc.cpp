#include "rcc.h"

namespace sim {

uint32_t Rcc::sysclk_hz() const {
  switch (sysclk_src) {
    case SysClkSource::Hsi: return kHsiHz;
    case SysClkSource::Hse: return hse_crystal_hz;
    case SysClkSource::Pll: {
      uint64_t in = pll_from_hse ? hse_crystal_hz / pll_prediv : kHsiHz / 2;
      return static_cast<uint32_t>(in * pll_mul);
    }
  }
  return kHsiHz;
}

uint32_t Rcc::usart1_hz() const {
  if (stopped) return 0;
  switch (usart1_src) {
    case 1: return sysclk_hz();
    case 2: return kLseHz;
    case 3: return kHsiHz;
    default: return pclk_hz();
  }
}

void Rcc::set_gate(Gate g, bool on) {
  uint32_t b = 1u << static_cast<unsigned>(g);
  uint32_t before = gates_;
  gates_ = on ? (gates_ | b) : (gates_ & ~b);
  if (before != gates_) changed();
}

void Rcc::changed() {
  for (auto& fn : listeners_) fn();
}

void Rcc::enter_stop() {
  stopped = true;
  changed();
}

void Rcc::wake_from_stop() {
  // The chip leaves STOP mode on the HSI with the PLL and HSE off.
  stopped = false;
  pll_on = false;
  hse_on = false;
  hsi_on = true;
  sysclk_src = SysClkSource::Hsi;
  changed();
}

namespace {
constexpr uint16_t kAhbEnr = 0x14, kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20;

struct GateBit {
  uint16_t reg;
  uint32_t bit;
  Gate gate;
};
constexpr GateBit kGateBits[] = {
    {kAhbEnr, 1u << 0, Gate::Dma1},     {kAhbEnr, 1u << 17, Gate::GpioA},   {kAhbEnr, 1u << 18, Gate::GpioB},
    {kAhbEnr, 1u << 19, Gate::GpioC},   {kAhbEnr, 1u << 20, Gate::GpioD},   {kAhbEnr, 1u << 22, Gate::GpioF},
    {kApb2Enr, 1u << 0, Gate::Syscfg},  {kApb2Enr, 1u << 9, Gate::Adc1},    {kApb2Enr, 1u << 11, Gate::Tim1},
    {kApb2Enr, 1u << 12, Gate::Spi1},   {kApb2Enr, 1u << 14, Gate::Usart1}, {kApb1Enr, 1u << 4, Gate::Tim6},
    {kApb1Enr, 1u << 5, Gate::Tim7},    {kApb1Enr, 1u << 8, Gate::Tim14},   {kApb1Enr, 1u << 14, Gate::Spi2},
    {kApb1Enr, 1u << 17, Gate::Usart2}, {kApb1Enr, 1u << 21, Gate::I2c1},   {kApb1Enr, 1u << 22, Gate::I2c2},
    {kApb1Enr, 1u << 28, Gate::Pwr},    {kBdcr, 1u << 15, Gate::Rtc},
};
}  // namespace

uint32_t Rcc::read(uint16_t offset) {
  uint32_t v = 0;
  for (const auto& g : kGateBits)
    if (g.reg == offset && gate(g.gate)) v |= g.bit;
  if (offset == 0x00) {  // CR: ready flags follow the oscillators
    if (hsi_on) v |= 3u;
    if (hse_on) v |= (1u << 16) | (1u << 17);
    if (pll_on) v |= (1u << 24) | (1u << 25);
  }
  return v;
}

void Rcc::write(uint16_t offset, uint32_t value) {
  for (const auto& g : kGateBits)
    if (g.reg == offset) set_gate(g.gate, value & g.bit);
}

}  // namespace sim
