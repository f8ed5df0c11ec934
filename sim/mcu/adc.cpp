#include "adc.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "rcc.h"

namespace sim {

namespace {
constexpr uint32_t kIsrAdrdy = 1u << 0, kIsrEosmp = 1u << 1, kIsrEoc = 1u << 2, kIsrEoseq = 1u << 3,
                   kIsrOvr = 1u << 4, kIsrAwd = 1u << 7;
constexpr uint32_t kIsrFlags = kIsrAdrdy | kIsrEosmp | kIsrEoc | kIsrEoseq | kIsrOvr | kIsrAwd;
constexpr uint32_t kCrAden = 1u << 0, kCrAddis = 1u << 1, kCrAdstart = 1u << 2, kCrAdstp = 1u << 4,
                   kCrAdcal = 1u << 31;
constexpr uint32_t kCfgr1Dmaen = 1u << 0, kCfgr1Dmacfg = 1u << 1, kCfgr1Scandir = 1u << 2, kCfgr1ResShift = 3,
                   kCfgr1Res = 3u << 3, kCfgr1Align = 1u << 5, kCfgr1Extsel = 7u << 6, kCfgr1Exten = 3u << 10,
                   kCfgr1Ovrmod = 1u << 12, kCfgr1Cont = 1u << 13, kCfgr1Wait = 1u << 14, kCfgr1Autoff = 1u << 15,
                   kCfgr1Discen = 1u << 16;
constexpr uint32_t kCfgr1Modelled = kCfgr1Scandir | kCfgr1Res | kCfgr1Align | kCfgr1Ovrmod | kCfgr1Wait;
constexpr uint32_t kCfgr1Unmodelled =
    kCfgr1Dmaen | kCfgr1Dmacfg | kCfgr1Extsel | kCfgr1Exten | kCfgr1Cont | kCfgr1Autoff | kCfgr1Discen;
constexpr uint32_t kCfgr2CkmodeShift = 30;
constexpr uint32_t kSmprSmp = 7u;
constexpr uint32_t kChselrChannels = 0x7FFFFu;  // channels 0-18
constexpr uint32_t kCcrVrefen = 1u << 22, kCcrTsen = 1u << 23;
// ADC clock cycles: calibration, stabilisation after ADEN, conversion beyond sampling.
constexpr double kCalibrationCycles = 83;
constexpr double kStabilisationCycles = 14;
constexpr double kConversionCycles = 12.5;
constexpr double kSamplingCycles[8] = {1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5};
constexpr uint32_t kFullScale12 = 4095;
}  // namespace

Adc::Adc(Scheduler& sched, const Rcc& rcc) : sched_(sched), rcc_(rcc) {}

uint32_t Adc::adc_hz() const {
  switch (cfgr2_ >> kCfgr2CkmodeShift) {
    case 0: return rcc_.hsi14_hz();
    case 1: return rcc_.pclk_hz() / 2;
    case 2: return rcc_.pclk_hz() / 4;
    default: return 0;
  }
}

Nanos Adc::cycles(double n) const {
  uint32_t hz = adc_hz();
  if (hz == 0) return kNever;  // no ADC clock: it never gets there
  return sched_.now() + static_cast<Nanos>(std::ceil(n * 1e9 / hz));
}

void Adc::settle() {
  Nanos now = sched_.now();
  if (calibrating_ && now >= calibrated_at_) {
    calibrating_ = false;
    calibrated_ = true;
  }
  if (enabled_ && !ready_ && now >= ready_at_) {
    ready_ = true;
    isr_ |= kIsrAdrdy;
  }
  if (converting_ && now >= done_at_) {
    converting_ = false;
    ++conversions_;
    if (isr_ & kIsrEoc) {
      isr_ |= kIsrOvr;
      if (cfgr1_ & kCfgr1Ovrmod) dr_ = pending_code_;
    } else {
      dr_ = pending_code_;
    }
    isr_ |= kIsrEosmp | kIsrEoc | kIsrEoseq;
  }
}

uint32_t Adc::sample() const {
  uint32_t channels = chselr_ & kChselrChannels;
  int channel = 0;
  while (channel < kChannels && !(channels & (1u << channel))) ++channel;
  double volts = channel < kChannels ? inputs_[static_cast<std::size_t>(channel)] : 0.0;
  double code = std::round(volts / vdda * kFullScale12);
  uint32_t c = static_cast<uint32_t>(std::clamp(code, 0.0, double(kFullScale12)));
  uint32_t bits = 12 - 2 * ((cfgr1_ & kCfgr1Res) >> kCfgr1ResShift);
  c >>= 12 - bits;
  if (cfgr1_ & kCfgr1Align) c <<= (bits > 8 ? 16 : 8) - bits;
  return c;
}

void Adc::start_conversion() {
  if (!calibrated_) violation("conversion started without a calibration since reset");
  uint32_t channels = chselr_ & kChselrChannels;
  if (!channels) violation("conversion started with no channel selected");
  if (channels & (channels - 1)) violation("a sequence of several channels is not modelled; the lowest is converted");
  pending_code_ = sample();
  converting_ = true;
  done_at_ = cycles(kSamplingCycles[smpr_ & kSmprSmp] + kConversionCycles);
  if (done_at_ != kNever) sched_.at(done_at_, [this] { settle(); });
}

void Adc::write_cr(uint32_t v) {
  if ((v & kCrAdcal) && !calibrating_) {
    if (enabled_ || converting_) {
      violation("ADCAL set while the ADC is enabled; ignored");
    } else {
      calibrating_ = true;
      calibrated_at_ = cycles(kCalibrationCycles);
      if (calibrated_at_ != kNever) sched_.at(calibrated_at_, [this] { settle(); });
    }
  }
  if ((v & kCrAden) && !enabled_) {
    if (calibrating_) {
      violation("ADEN set during calibration; ignored");
    } else {
      enabled_ = true;
      ready_ = false;
      ready_at_ = cycles(kStabilisationCycles);
      if (ready_at_ != kNever) sched_.at(ready_at_, [this] { settle(); });
    }
  }
  if (v & kCrAdstp) {
    if (converting_) converting_ = false;
    else violation("ADSTP set with no conversion running");
  }
  if (v & kCrAddis) {
    if (!enabled_ || converting_) {
      violation("ADDIS set while the ADC is off or converting; ignored");
    } else {
      enabled_ = false;
      ready_ = false;
    }
  }
  if ((v & kCrAdstart) && !converting_) {
    if (!enabled_ || !ready_ || (v & kCrAddis)) violation("ADSTART set before the ADC is enabled and ready; ignored");
    else start_conversion();
  }
}

uint32_t Adc::read(uint16_t offset) {
  settle();
  switch (offset) {
    case kIsr: return isr_;
    case kIer: return ier_;
    case kCr:
      return (enabled_ ? kCrAden : 0) | (converting_ ? kCrAdstart : 0) | (calibrating_ ? kCrAdcal : 0);
    case kCfgr1: return cfgr1_;
    case kCfgr2: return cfgr2_;
    case kSmpr: return smpr_;
    case kChselr: return chselr_;
    case kDr: {
      isr_ &= ~kIsrEoc;  // reading the data clears EOC
      return dr_;
    }
    case kCcr: return ccr_;
    default:
      violation("read of a register that is not modelled at offset " + std::to_string(offset));
      return 0;
  }
}

void Adc::write(uint16_t offset, uint32_t value) {
  settle();
  if (!rcc_.gate(Gate::Adc1)) {
    violation("write with the ADC's bus clock off; ignored");
    return;
  }
  switch (offset) {
    case kIsr:
      isr_ &= ~(value & kIsrFlags);  // write 1 to clear
      break;
    case kIer:
      if (value) violation("ADC interrupts are not modelled");
      ier_ = value;
      break;
    case kCr: write_cr(value); break;
    case kCfgr1:
      if (converting_) {
        violation("CFGR1 written during a conversion; ignored");
        break;
      }
      if (enabled_ && ((value ^ cfgr1_) & kCfgr1Res)) violation("RES changed while the ADC is enabled");
      if (value & kCfgr1Unmodelled) violation("continuous, discontinuous, triggered, DMA and auto-off modes are not modelled");
      cfgr1_ = value & kCfgr1Modelled;
      break;
    case kCfgr2:
      if (enabled_) {
        violation("CKMODE written while the ADC is enabled; ignored");
        break;
      }
      cfgr2_ = value & (3u << kCfgr2CkmodeShift);
      break;
    case kSmpr:
    case kChselr:
      if (converting_) {
        violation("SMPR/CHSELR written during a conversion; ignored");
        break;
      }
      if (offset == kSmpr) smpr_ = value & kSmprSmp;
      else chselr_ = value & kChselrChannels;
      break;
    case kCcr:
      if (value & (kCcrVrefen | kCcrTsen)) violation("the internal reference and temperature channels are not modelled");
      ccr_ = value & (kCcrVrefen | kCcrTsen);
      break;
    default:
      violation("write to a register that is not modelled (watchdog, offset " + std::to_string(offset) + ")");
  }
}

}  // namespace sim
