// The ADC, register-level, as the board uses it: single software-started
// conversions of one channel. Modelled: calibration (ADCAL, only while
// disabled, 83 ADC clock cycles), enable (ADEN, ADRDY after the
// stabilisation time, which needs the ADC clock: the HSI14 for CKMODE 0,
// else PCLK/2 or /4), disable (ADDIS), ADSTART with the conversion time of
// the sampling time in SMPR plus 12.5 cycles, ADSTP, EOC/EOSEQ/OVR, DR (its
// read clears EOC), CHSELR, and the RES, ALIGN and OVRMOD fields. Each
// channel converts the voltage the board puts on it (0 V unless set).
// Recorded as violations: a conversion without calibration since reset,
// writes the reference manual forbids in the current state, continuous,
// discontinuous, triggered and DMA modes, the watchdog, interrupts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Rcc;

class Adc : public Peripheral {
 public:
  // Register offsets (RM0360 ADC register map).
  static constexpr uint16_t kIsr = 0x00, kIer = 0x04, kCr = 0x08, kCfgr1 = 0x0C, kCfgr2 = 0x10, kSmpr = 0x14,
                            kTr = 0x20, kChselr = 0x28, kDr = 0x40, kCcr = 0x308;

  Adc(Scheduler& sched, const Rcc& rcc);

  // ADC_IN0-15, the temperature sensor, VREFINT and VBAT.
  static constexpr int kChannels = 19;

  // The voltage the board puts on `channel` (ADC_IN0 is PA0).
  void set_input(int channel, double volts) {
    if (channel >= 0 && channel < kChannels) inputs_[static_cast<std::size_t>(channel)] = volts;
  }
  double vdda = 3.3;

  uint64_t conversions() const { return conversions_; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

 private:
  uint32_t adc_hz() const;
  Nanos cycles(double n) const;
  void settle();
  void write_cr(uint32_t value);
  void start_conversion();
  uint32_t sample() const;

  Scheduler& sched_;
  const Rcc& rcc_;
  std::array<double, kChannels> inputs_{};  // volts
  bool enabled_ = false, ready_ = false, calibrating_ = false, calibrated_ = false, converting_ = false;
  Nanos ready_at_ = kNever, calibrated_at_ = kNever, done_at_ = kNever;
  uint32_t isr_ = 0, ier_ = 0, cfgr1_ = 0, cfgr2_ = 0, smpr_ = 0, chselr_ = 0, dr_ = 0, ccr_ = 0;
  uint32_t pending_code_ = 0;
  uint64_t conversions_ = 0;
};

}  // namespace sim
