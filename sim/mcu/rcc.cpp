#include "rcc.h"

#include <tuple>

#include "system.h"

namespace sim {

namespace {

// CR
constexpr uint32_t kCrHsiOn = 1u << 0, kCrHsiRdy = 1u << 1, kCrHsiTrim = 0x1Fu << 3, kCrHseOn = 1u << 16,
                   kCrHseRdy = 1u << 17, kCrHseByp = 1u << 18, kCrCssOn = 1u << 19, kCrPllOn = 1u << 24,
                   kCrPllRdy = 1u << 25;
// CFGR
constexpr uint32_t kCfgrSw = 3u << 0, kCfgrSwsShift = 2, kCfgrHpreShift = 4, kCfgrHpre = 0xFu << 4,
                   kCfgrPpreShift = 8, kCfgrPpre = 7u << 8, kCfgrAdcPre = 1u << 14, kCfgrPllSrc = 3u << 15,
                   kCfgrPllSrcHse = 2u << 15, kCfgrPllSrcHsiPrediv = 1u << 15, kCfgrPllXtPre = 1u << 17, kCfgrPllMulShift = 18,
                   kCfgrPllMul = 0xFu << 18, kCfgrMco = 0xFu << 24, kCfgrMcoPre = 7u << 28, kCfgrPllNoDiv = 1u << 31;
constexpr uint32_t kCfgrPllFields = kCfgrPllSrc | kCfgrPllXtPre | kCfgrPllMul;
constexpr uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;
// CFGR2, CFGR3
constexpr uint32_t kCfgr2Prediv = 0xFu;
constexpr uint32_t kCfgr3Usart1Sw = 3u << 0, kCfgr3I2c1Sw = 1u << 4;
// CR2
constexpr uint32_t kCr2Hsi14On = 1u << 0, kCr2Hsi14Rdy = 1u << 1, kCr2Hsi14Dis = 1u << 2,
                   kCr2Hsi14Trim = 0x1Fu << 3;
// BDCR
constexpr uint32_t kBdcrLseOn = 1u << 0, kBdcrLseRdy = 1u << 1, kBdcrLseByp = 1u << 2, kBdcrLseDrv = 3u << 3,
                   kBdcrRtcSel = 3u << 8, kBdcrRtcSelShift = 8, kBdcrRtcEn = 1u << 15, kBdcrBdRst = 1u << 16;
constexpr uint32_t kBdcrResetValue = 0x18;
constexpr uint32_t kRtcSelLse = 1;
// CSR
constexpr uint32_t kCsrLsiOn = 1u << 0, kCsrLsiRdy = 1u << 1, kCsrRmvf = 1u << 24, kCsrResetFlags = 0xFEu << 24;
// CIR: the ready-interrupt clear bits, harmless to write
constexpr uint32_t kCirClearBits = 0xFFu << 16;

constexpr uint32_t kHpreShifts[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint32_t kPpreShifts[8] = {0, 0, 0, 0, 1, 2, 3, 4};

struct GateBit {
  uint16_t reg;
  uint32_t bit;
  Gate gate;
};
constexpr GateBit kGateBits[] = {
    {Rcc::kAhbEnr, 1u << 0, Gate::Dma1},     {Rcc::kAhbEnr, 1u << 17, Gate::GpioA},
    {Rcc::kAhbEnr, 1u << 18, Gate::GpioB},   {Rcc::kAhbEnr, 1u << 19, Gate::GpioC},
    {Rcc::kAhbEnr, 1u << 20, Gate::GpioD},   {Rcc::kAhbEnr, 1u << 22, Gate::GpioF},
    {Rcc::kApb2Enr, 1u << 0, Gate::Syscfg},  {Rcc::kApb2Enr, 1u << 9, Gate::Adc1},
    {Rcc::kApb2Enr, 1u << 11, Gate::Tim1},   {Rcc::kApb2Enr, 1u << 12, Gate::Spi1},
    {Rcc::kApb2Enr, 1u << 14, Gate::Usart1}, {Rcc::kApb1Enr, 1u << 4, Gate::Tim6},
    {Rcc::kApb1Enr, 1u << 5, Gate::Tim7},    {Rcc::kApb1Enr, 1u << 8, Gate::Tim14},
    {Rcc::kApb1Enr, 1u << 14, Gate::Spi2},   {Rcc::kApb1Enr, 1u << 17, Gate::Usart2},
    {Rcc::kApb1Enr, 1u << 21, Gate::I2c1},   {Rcc::kApb1Enr, 1u << 22, Gate::I2c2},
    {Rcc::kApb1Enr, 1u << 28, Gate::Pwr},    {Rcc::kBdcr, kBdcrRtcEn, Gate::Rtc},
};
// SRAM and flash interface clocks (on at reset) are modelled as always on.
constexpr uint32_t kAhbAlwaysOn = (1u << 2) | (1u << 4);

uint32_t modelled_bits(uint16_t reg) {
  uint32_t m = 0;
  for (const auto& g : kGateBits)
    if (g.reg == reg) m |= g.bit;
  return m;
}

}  // namespace

Rcc::Rcc(Scheduler& sched, const Pwr& pwr) : sched_(sched), pwr_(pwr) {
  hsi_.on = true;
  hsi_.ready_at = 0;
  rates_ = compute_rates();
  gates_ = compute_gates();
}

SysClkSource Rcc::sysclk_source() const {
  return sws_ == kSwHse ? SysClkSource::Hse : sws_ == kSwPll ? SysClkSource::Pll : SysClkSource::Hsi;
}

uint32_t Rcc::pll_hz() const {
  uint32_t mul = ((cfgr_ & kCfgrPllMul) >> kCfgrPllMulShift) + 2;
  if (mul > 16) mul = 16;
  uint64_t in = (cfgr_ & kCfgrPllSrc) == kCfgrPllSrcHse ? hse_crystal_hz / ((cfgr2_ & kCfgr2Prediv) + 1) : kHsiHz / 2;
  return static_cast<uint32_t>(in * mul);
}

Rcc::Rates Rcc::compute_rates() const {
  Rates r;
  switch (sysclk_source()) {
    case SysClkSource::Hse: r.sysclk = hse_crystal_hz; break;
    case SysClkSource::Pll: r.sysclk = pll_hz(); break;
    case SysClkSource::Hsi: r.sysclk = kHsiHz; break;
  }
  r.hclk = stopped_ ? 0 : r.sysclk >> kHpreShifts[(cfgr_ & kCfgrHpre) >> kCfgrHpreShift];
  r.pclk = r.hclk >> kPpreShifts[(cfgr_ & kCfgrPpre) >> kCfgrPpreShift];
  r.timer = apb_divided() ? 2 * r.pclk : r.pclk;
  if (stopped_) {
    r.usart1 = 0;
  } else {
    switch (cfgr3_ & kCfgr3Usart1Sw) {
      case 1: r.usart1 = r.sysclk; break;
      case 2: r.usart1 = lse_running() ? kLseHz : 0; break;
      case 3: r.usart1 = ready(hsi_) ? kHsiHz : 0; break;
      default: r.usart1 = r.pclk; break;
    }
  }
  r.i2c1 = stopped_ ? 0 : (cfgr3_ & kCfgr3I2c1Sw) ? r.sysclk : ready(hsi_) ? kHsiHz : 0;
  r.hsi14 = !stopped_ && ready(hsi14_) ? kHsi14Hz : 0;
  return r;
}

bool Rcc::apb_divided() const { return kPpreShifts[(cfgr_ & kCfgrPpre) >> kCfgrPpreShift] != 0; }

bool Rcc::rtc_running() const {
  return ((bdcr_ & kBdcrRtcSel) >> kBdcrRtcSelShift) == kRtcSelLse && lse_running() && (bdcr_ & kBdcrRtcEn);
}

uint32_t Rcc::compute_gates() const {
  static_assert(static_cast<unsigned>(Gate::Count) <= 32, "one bit a gate");
  uint32_t m = 0;
  for (const auto& b : kGateBits) {
    uint32_t reg = b.reg == kAhbEnr ? ahbenr_ : b.reg == kApb2Enr ? apb2enr_ : b.reg == kApb1Enr ? apb1enr_ : bdcr_;
    if (reg & b.bit) m |= 1u << static_cast<unsigned>(b.gate);
  }
  return m;
}

void Rcc::start(Oscillator& o, bool on, bool clock_present, Nanos startup) {
  if (on == o.on) return;
  o.on = on;
  o.ready_at = on && clock_present ? sched_.now() + startup : kNever;
  if (o.ready_at != kNever) sched_.at(o.ready_at, [this] { settle(); });
}

bool Rcc::source_ready(uint32_t sw) const {
  switch (sw) {
    case kSwHsi: return ready(hsi_);
    case kSwHse: return ready(hse_);
    case kSwPll: return ready(pll_);
    default: return false;
  }
}

void Rcc::settle() {
  // The switch completes once the chosen source runs.
  uint32_t sw = cfgr_ & kCfgrSw;
  if (sw != sws_ && source_ready(sw)) sws_ = sw;
  changed();
}

void Rcc::changed() {
  rates_ = compute_rates();
  gates_ = compute_gates();
  // Tell the clocked models only when something they derive changed.
  uint64_t gates = 0;
  for (const auto& b : kGateBits) gates = (gates << 1) | (gate(b.gate) ? 1u : 0u);
  auto rates = std::make_tuple(hclk_hz(), pclk_hz(), usart1_hz(), i2c1_hz(), hsi14_hz(), rtc_running(), gates,
                               stopped_, timer_hz());
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  std::apply([&](auto... v) { (mix(static_cast<uint64_t>(v)), ...); }, rates);
  if (h == snapshot_) return;
  snapshot_ = h;
  for (auto& fn : listeners_) fn();
}

void Rcc::enter_stop() {
  stopped_ = true;
  changed();
}

void Rcc::wake_from_stop() {
  // The chip leaves STOP mode on the HSI with the PLL and HSE off.
  stopped_ = false;
  hse_ = Oscillator{};
  pll_ = Oscillator{};
  hsi_.on = true;
  hsi_.ready_at = sched_.now();
  cfgr_ &= ~kCfgrSw;
  sws_ = kSwHsi;
  changed();
}

void Rcc::write_cr(uint32_t v) {
  bool pll_from_hse = (cfgr_ & kCfgrPllSrc) == kCfgrPllSrcHse;
  bool hse_in_use = sws_ == kSwHse || (sws_ == kSwPll && pll_from_hse);
  bool hsi_in_use = sws_ == kSwHsi || (sws_ == kSwPll && !pll_from_hse);
  if (v & kCrCssOn) violation("CSSON: the clock security system is not modelled");
  cr_trim_ = v & kCrHsiTrim;
  bool hsi_on = v & kCrHsiOn;
  if (!hsi_on && hsi_in_use) {
    violation("HSI switched off while it clocks the system; the chip keeps it on");
  } else {
    start(hsi_, hsi_on, true, kHsiStartup);
  }
  bool hse_on = v & kCrHseOn;
  bool bypass = v & kCrHseByp;
  if (!hse_on && hse_in_use) {
    violation("HSE switched off while it clocks the system; the chip keeps it on");
  } else {
    if (hse_.on && bypass != bypass_hse_) violation("HSEBYP changed while the HSE is on");
    else bypass_hse_ = bypass;
    // A bypassed HSE needs an external clock; the board has a crystal only.
    start(hse_, hse_on, hse_crystal_fitted && !bypass_hse_, kHseStartup);
  }
  bool pll_on = v & kCrPllOn;
  if (!pll_on && sws_ == kSwPll) {
    violation("PLL switched off while it clocks the system; the chip keeps it on");
  } else if (pll_on && !pll_.on) {
    bool input = pll_from_hse ? ready(hse_) : ready(hsi_);
    if (!input) violation("PLL enabled while its input clock is not ready");
    if (pll_hz() > kPllMaxHz) violation("PLL output above 48 MHz");
    start(pll_, true, input, kPllLock);
  } else if (!pll_on) {
    start(pll_, false, false, 0);
  }
}

void Rcc::write_cfgr(uint32_t v) {
  if ((v & kCfgrSw) == 3) {
    violation("SW = 11 is not a system clock source");
    v = (v & ~kCfgrSw) | (cfgr_ & kCfgrSw);
  }
  if ((v & kCfgrPllSrc) == kCfgrPllSrcHsiPrediv) violation("PLLSRC = 01 (HSI/PREDIV) does not exist on this chip");
  if (v & (kCfgrMco | kCfgrMcoPre | kCfgrPllNoDiv | kCfgrAdcPre))
    violation("MCO output and ADCPRE are not modelled");
  if ((v ^ cfgr_) & kCfgrPllFields && pll_.on) {
    violation("PLL source or multiplier written while the PLL is on");
    v = (v & ~kCfgrPllFields) | (cfgr_ & kCfgrPllFields);
  }
  cfgr_ = v & (kCfgrSw | kCfgrHpre | kCfgrPpre | kCfgrPllFields);
  // PLLXTPRE mirrors PREDIV's low bit.
  cfgr2_ = (cfgr2_ & ~1u) | ((cfgr_ & kCfgrPllXtPre) ? 1u : 0u);
}

void Rcc::write_bdcr(uint32_t v) {
  if (!pwr_.backup_access()) {
    violation("BDCR written without backup-domain access (PWR DBP clear); write ignored");
    return;
  }
  if (v & kBdcrBdRst) {
    bdcr_ = kBdcrResetValue | kBdcrBdRst;
    lse_ = Oscillator{};
    for (auto& fn : backup_reset_listeners_) fn();
    return;
  }
  uint32_t modelled = kBdcrLseOn | kBdcrLseByp | kBdcrLseDrv | kBdcrRtcSel | kBdcrRtcEn;
  if (v & ~(modelled | kBdcrLseRdy)) violation("BDCR bits that are not modelled were written");
  uint32_t sel = bdcr_ & kBdcrRtcSel;
  if (sel != 0 && (v & kBdcrRtcSel) != sel) {
    violation("RTCSEL changed without a backup-domain reset; the chip keeps the first choice");
    v = (v & ~kBdcrRtcSel) | sel;
  }
  if (lse_.on && ((v ^ bdcr_) & kBdcrLseByp)) {
    violation("LSEBYP changed while the LSE is on");
    v = (v & ~kBdcrLseByp) | (bdcr_ & kBdcrLseByp);
  }
  bdcr_ = v & modelled;
  start(lse_, v & kBdcrLseOn, lse_crystal_fitted && !(bdcr_ & kBdcrLseByp), kLseStartup);
}

void Rcc::write_enable(uint32_t& reg, uint32_t value, uint32_t modelled, const char* name) {
  if (value & ~modelled) violationf("%s: enable bits of blocks that are not modelled", name);
  reg = value & modelled;
}

uint32_t Rcc::read(uint16_t offset) {
  switch (offset) {
    case kCr:
      return (hsi_.on ? kCrHsiOn : 0) | (ready(hsi_) ? kCrHsiRdy : 0) | cr_trim_ | (hse_.on ? kCrHseOn : 0) |
             (ready(hse_) ? kCrHseRdy : 0) | (bypass_hse_ ? kCrHseByp : 0) | (pll_.on ? kCrPllOn : 0) |
             (ready(pll_) ? kCrPllRdy : 0);
    case kCfgr: return cfgr_ | (sws_ << kCfgrSwsShift);
    case kCir: return 0;
    case kApb2Rstr:
    case kApb1Rstr:
    case kAhbRstr: return 0;
    case kAhbEnr: return ahbenr_ | kAhbAlwaysOn;
    case kApb2Enr: return apb2enr_;
    case kApb1Enr: return apb1enr_;
    case kBdcr: return (bdcr_ & ~kBdcrLseRdy) | (lse_running() ? kBdcrLseRdy : 0);
    case kCsr: return (csr_ & ~(kCsrLsiOn | kCsrLsiRdy)) | (lsi_.on ? kCsrLsiOn : 0) | (ready(lsi_) ? kCsrLsiRdy : 0);
    case kCfgr2: return cfgr2_;
    case kCfgr3: return cfgr3_;
    case kCr2:
      return (cr2_ & ~(kCr2Hsi14On | kCr2Hsi14Rdy)) | (hsi14_.on ? kCr2Hsi14On : 0) |
             (ready(hsi14_) ? kCr2Hsi14Rdy : 0);
    default:
      violationf("read of a register that is not modelled at offset %d", offset);
      return 0;
  }
}

void Rcc::write(uint16_t offset, uint32_t value) {
  switch (offset) {
    case kCr: write_cr(value); break;
    case kCfgr: write_cfgr(value); break;
    case kCir:
      if (value & ~kCirClearBits) violation("clock interrupts (CIR) are not modelled");
      break;
    case kApb2Rstr:
    case kApb1Rstr:
    case kAhbRstr:
      if (value) violation("peripheral resets through the RSTR registers are not modelled");
      break;
    case kAhbEnr: write_enable(ahbenr_, value & ~kAhbAlwaysOn, modelled_bits(kAhbEnr), "AHBENR"); break;
    case kApb2Enr: write_enable(apb2enr_, value, modelled_bits(kApb2Enr), "APB2ENR"); break;
    case kApb1Enr: write_enable(apb1enr_, value, modelled_bits(kApb1Enr), "APB1ENR"); break;
    case kBdcr: write_bdcr(value); break;
    case kCsr:
      if (value & kCsrRmvf) csr_ &= ~kCsrResetFlags;
      start(lsi_, value & kCsrLsiOn, true, kLsiStartup);
      break;
    case kCfgr2:
      if (((value ^ cfgr2_) & kCfgr2Prediv) && pll_.on) {
        violation("PREDIV written while the PLL is on");
        break;
      }
      if (value & ~kCfgr2Prediv) violation("CFGR2 bits that are not modelled were written");
      cfgr2_ = value & kCfgr2Prediv;
      cfgr_ = (cfgr_ & ~kCfgrPllXtPre) | ((cfgr2_ & 1u) ? kCfgrPllXtPre : 0u);
      break;
    case kCfgr3:
      if (value & ~(kCfgr3Usart1Sw | kCfgr3I2c1Sw)) violation("CFGR3 kernel clock selections that are not modelled");
      cfgr3_ = value & (kCfgr3Usart1Sw | kCfgr3I2c1Sw);
      break;
    case kCr2:
      if (value & ~(kCr2Hsi14On | kCr2Hsi14Rdy | kCr2Hsi14Dis | kCr2Hsi14Trim | (0xFFu << 8)))
        violation("CR2 bits that are not modelled (HSI48) were written");
      cr2_ = value & (kCr2Hsi14Dis | kCr2Hsi14Trim);
      start(hsi14_, value & kCr2Hsi14On, true, kHsi14Startup);
      break;
    default:
      violationf("write to a register that is not modelled at offset %d", offset);
      return;
  }
  settle();
}

}  // namespace sim
