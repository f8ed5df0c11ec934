// The power controller (PWR), the flash interface's access control (FLASH
// ACR) and the system configuration controller (SYSCFG), as far as the board
// uses them.
//  - PWR: DBP (backup-domain write access), LPDS, PDDS; CWUF/CSBF clear the
//    flags of CSR. STANDBY mode and the wake-up pins are not modelled.
//  - FLASH: LATENCY and the prefetch buffer (PRFTBE/PRFTBS). A HCLK above
//    24 MHz with zero wait states is recorded as a violation. Programming
//    and option bytes are not modelled.
//  - SYSCFG: EXTICR1-4 choose the port of each EXTI line. Memory remapping
//    and the DMA remap bits of CFGR1 are not modelled.
// Writes while the block's clock is off are ignored, as on the chip, and
// recorded.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Exti;
class Rcc;

class Pwr : public Peripheral {
 public:
  static constexpr uint16_t kCr = 0x00, kCsr = 0x04;
  static constexpr uint32_t kCrLpds = 1u << 0, kCrPdds = 1u << 1, kCrCwuf = 1u << 2, kCrCsbf = 1u << 3,
                            kCrDbp = 1u << 8;
  static constexpr uint32_t kCrModelled = kCrLpds | kCrPdds | kCrCwuf | kCrCsbf | kCrDbp;

  Pwr() {}
  // Connected after construction: the RCC needs the PWR for DBP first.
  void attach(const Rcc& rcc) { rcc_ = &rcc; }

  bool backup_access() const { return cr_ & kCrDbp; }
  bool standby_selected() const { return cr_ & kCrPdds; }
  bool low_power_regulator() const { return cr_ & kCrLpds; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  const Rcc* rcc_ = nullptr;
  uint32_t cr_ = 0, csr_ = 0;
};

class FlashInterface : public Peripheral {
 public:
  static constexpr uint16_t kAcr = 0x00;
  static constexpr uint32_t kAcrLatency = 1u << 0, kAcrPrftbe = 1u << 4, kAcrPrftbs = 1u << 5;
  static constexpr uint32_t kZeroWaitMaxHz = 24'000'000;

  explicit FlashInterface(const Rcc& rcc) : rcc_(rcc) {}

  uint32_t latency() const { return acr_ & kAcrLatency; }
  // Told after every clock change: too few wait states for the clock.
  void check_latency();

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  const Rcc& rcc_;
  uint32_t acr_ = 0;
};

class Syscfg : public Peripheral {
 public:
  static constexpr uint16_t kCfgr1 = 0x00, kExticr1 = 0x08, kExticr4 = 0x14, kCfgr2 = 0x18;
  static constexpr uint32_t kExticrFieldBits = 4, kExticrFieldMask = 0xF;
  static constexpr uint32_t kPortF = 5;

  Syscfg(const Rcc& rcc, Exti& exti) : rcc_(rcc), exti_(exti) {}

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  const Rcc& rcc_;
  Exti& exti_;
  std::array<uint32_t, 4> exticr_{};
};

}  // namespace sim
