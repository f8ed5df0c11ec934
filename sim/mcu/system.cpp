/*
 * Models the registers for power control, flash wait states and the routing of ports to interrupt
 * lines. Accesses are decoded by offset, the supported bits are stored, and the rest is reported
 * as a violation. Port choices are passed on to Exti as they are written, while the flash latency
 * is compared with the current HCLK on each ACR write and whenever check_latency() is called.
 */
#include "system.h"

#include <string>

#include "gpio.h"
#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kCsrWuf = 1u << 0, kCsrSbf = 1u << 1;
constexpr uint32_t kSyscfgCfgr1ResetMask = 0x3u;  // MEM_MODE: boot memory, read-only here
}  // namespace

uint32_t Pwr::read(uint16_t offset) {
  switch (offset) {
    // CWUF and CSBF act at the moment of the write and read back as 0.
    case kCr: return cr_ & ~(kCrCwuf | kCrCsbf);
    case kCsr: return csr_;
    default:
      violation("read of a register that is not modelled at offset " + std::to_string(offset));
      return 0;
  }
}

void Pwr::write(uint16_t offset, uint32_t value) {
  // Before attach() has supplied the RCC the gate is not checked and writes go through.
  if (rcc_ && !rcc_->gate(Gate::Pwr)) {
    violation("write with the PWR clock off; ignored");
    return;
  }
  switch (offset) {
    case kCr:
      if (value & ~kCrModelled) violation("CR bits that are not modelled (voltage detector) were written");
      if (value & kCrCwuf) csr_ &= ~kCsrWuf;
      if (value & kCrCsbf) csr_ &= ~kCsrSbf;
      cr_ = value & (kCrLpds | kCrPdds | kCrDbp);
      break;
    case kCsr:
      if (value) violation("wake-up pins (CSR EWUP) are not modelled");
      break;
    default: violation("write to a register that is not modelled at offset " + std::to_string(offset));
  }
}

// Exactly 24 MHz passes with zero wait states. Software has to set LATENCY before it raises the
// clock further, and clear it only after slowing down.
void FlashInterface::check_latency() {
  if (rcc_.hclk_hz() > kZeroWaitMaxHz && latency() == 0)
    violation("HCLK " + std::to_string(rcc_.hclk_hz()) + " Hz with zero wait states: fetches read wrong data");
}

uint32_t FlashInterface::read(uint16_t offset) {
  // PRFTBS follows PRFTBE at once: after writing 0x11 the register reads 0x31.
  if (offset == kAcr) return acr_ | ((acr_ & kAcrPrftbe) ? kAcrPrftbs : 0);
  violation("read of a register that is not modelled at offset " + std::to_string(offset));
  return 0;
}

void FlashInterface::write(uint16_t offset, uint32_t value) {
  if (offset != kAcr) {
    violation("flash programming and option bytes are not modelled (offset " + std::to_string(offset) + ")");
    return;
  }
  if (value & ~(kAcrLatency | kAcrPrftbe | kAcrPrftbs)) violation("ACR bits that do not exist were written");
  acr_ = value & (kAcrLatency | kAcrPrftbe);
  check_latency();
}

uint32_t Syscfg::read(uint16_t offset) {
  // Offsets within a word round down, so 0x0A reads EXTICR1; write() accepts word-aligned offsets
  // only.
  if (offset >= kExticr1 && offset <= kExticr4) return exticr_[(offset - kExticr1) / 4];
  if (offset == kCfgr1 || offset == kCfgr2) return 0;
  violation("read of a register that is not modelled at offset " + std::to_string(offset));
  return 0;
}

void Syscfg::write(uint16_t offset, uint32_t value) {
  if (!rcc_.gate(Gate::Syscfg)) {
    violation("write with the SYSCFG clock off; ignored");
    return;
  }
  if (offset >= kExticr1 && offset <= kExticr4 && (offset - kExticr1) % 4 == 0) {
    unsigned index = (offset - kExticr1) / 4;
    exticr_[index] = value & 0xFFFFu;
    for (unsigned field = 0; field < 4; ++field) {
      uint32_t code = (value >> (field * kExticrFieldBits)) & kExticrFieldMask;
      int line = static_cast<int>(index * 4 + field);
      if (code <= 3) exti_.select_port(line, static_cast<int>(code));
      else if (code == kPortF) exti_.select_port(line, Exti::kPortIndexF);
      else violation("EXTICR selects a port this chip does not have for line " + std::to_string(line));
    }
    return;
  }
  if ((offset == kCfgr1 && (value & ~kSyscfgCfgr1ResetMask)) || (offset == kCfgr2 && value))
    violation("remap and lock bits of CFGR1/CFGR2 are not modelled");
  else if (offset != kCfgr1 && offset != kCfgr2)
    violation("write to a register that is not modelled at offset " + std::to_string(offset));
}

}  // namespace sim
