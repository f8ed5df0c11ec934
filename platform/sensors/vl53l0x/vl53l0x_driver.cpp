// VL53L0X driver. Register indices are the chip's; the timing arithmetic
// works in macro periods of the VCSEL clock: one macro period is 2304 PLL
// clocks of 1.655 ns per VCSEL period clock.
#include "vl53l0x/vl53l0x_driver.h"

// Drives the ranging chip through blocking HAL I2C transfers on this shared handle, which the
// board must set first; while it is null, transfers report HAL_ERROR and register reads return 0.
// VL53L0X_init must run before ranging, because it saves the stop variable that
// VL53L0X_startContinuous writes back, and it performs the reference calibrations. The timing
// functions read the step timeouts from the chip, convert them between macro periods and
// microseconds, and give the final range whatever the other steps leave of the budget. The device
// record carries the last bus status, the time-out state and the current budget between calls.
I2C_HandleTypeDef* VL53L0X_i2c = nullptr;

namespace {

enum : uint8_t {
  SYSRANGE_START = 0x00,
  SYSTEM_SEQUENCE_CONFIG = 0x01,
  SYSTEM_INTERMEASUREMENT_PERIOD = 0x04,
  SYSTEM_INTERRUPT_CONFIG_GPIO = 0x0A,
  SYSTEM_INTERRUPT_CLEAR = 0x0B,
  RESULT_INTERRUPT_STATUS = 0x13,
  RESULT_RANGE_STATUS = 0x14,
  FINAL_RANGE_CONFIG_MIN_COUNT_RATE_RTN_LIMIT = 0x44,
  MSRC_CONFIG_TIMEOUT_MACROP = 0x46,
  PRE_RANGE_CONFIG_VCSEL_PERIOD = 0x50,
  PRE_RANGE_CONFIG_TIMEOUT_MACROP_HI = 0x51,
  MSRC_CONFIG_CONTROL = 0x60,
  FINAL_RANGE_CONFIG_VCSEL_PERIOD = 0x70,
  FINAL_RANGE_CONFIG_TIMEOUT_MACROP_HI = 0x71,
  POWER_MANAGEMENT_GO1_POWER_FORCE = 0x80,
  GPIO_HV_MUX_ACTIVE_HIGH = 0x84,
  I2C_MODE = 0x88,
  VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV = 0x89,
  INTERNAL_STOP_VARIABLE = 0x91,
  OSC_CALIBRATE_VAL = 0xF8,
  PAGE_SELECT = 0xFF,
};

// Sequence steps (SYSTEM_SEQUENCE_CONFIG bits).
constexpr uint8_t kStepTcc = 0x10, kStepDss = 0x08, kStepMsrc = 0x04, kStepPreRange = 0x40, kStepFinalRange = 0x80;
// Final range only (with the DSS needed for it): MSRC and TCC left out.
constexpr uint8_t kDefaultSteps = 0xE8;

// Limit for a single HAL transfer; waiting for a measurement is governed separately by
// dev->io_timeout.
constexpr uint32_t kHalTimeoutMs = 1000;
constexpr uint32_t kMinTimingBudgetUs = 20000;

// Fixed parts of one measurement, us.
constexpr uint32_t kStartOverheadUs = 1910, kEndOverheadUs = 960, kMsrcOverheadUs = 660, kTccOverheadUs = 590,
                   kDssOverheadUs = 690, kPreRangeOverheadUs = 660, kFinalRangeOverheadUs = 550;

// Snapshot of the chip's step settings, with each timeout both in macro periods and in
// microseconds. The macro period counts lose their meaning once the VCSEL period changes; the
// microseconds stay valid.
struct StepTimeouts {
  uint8_t enables;
  uint8_t pre_range_vcsel_pclks, final_range_vcsel_pclks;
  uint32_t msrc_dss_tcc_mclks, pre_range_mclks, final_range_mclks;  // final without the pre-range part
  uint32_t msrc_dss_tcc_us, pre_range_us, final_range_us;
};

// dev->address goes to the HAL unchanged, so it must have the form the HAL expects: the 7-bit
// address shifted left by one.
HAL_StatusTypeDef transmit(VL53L0X* dev, uint8_t* data, uint16_t n) {
  HAL_StatusTypeDef st =
      VL53L0X_i2c ? HAL_I2C_Master_Transmit(VL53L0X_i2c, dev->address, data, n, kHalTimeoutMs) : HAL_ERROR;
  dev->last_status = static_cast<uint8_t>(st);
  return st;
}

// Sends the register index, then reads in a second transfer. If the first fails, out is untouched
// and last_status keeps that error.
bool read_bytes(VL53L0X* dev, uint8_t reg, uint8_t* out, uint16_t n) {
  if (transmit(dev, &reg, 1) != HAL_OK) return false;
  HAL_StatusTypeDef st =
      VL53L0X_i2c ? HAL_I2C_Master_Receive(VL53L0X_i2c, dev->address, out, n, kHalTimeoutMs) : HAL_ERROR;
  dev->last_status = static_cast<uint8_t>(st);
  return st == HAL_OK;
}

// Rounded to the nearest nanosecond: 14 clocks give 53383680 / 1000, so 53384 ns. Even 255 clocks
// stay below 2^32 in the product.
uint32_t macro_period_ns(uint32_t vcsel_pclks) { return (2304u * vcsel_pclks * 1655u + 500u) / 1000u; }

// The product is formed in 64 bits because long timeouts would overflow 32. At 14 clocks, 100
// macro periods are 5338 us.
uint32_t mclks_to_us(uint32_t mclks, uint8_t vcsel_pclks) {
  return static_cast<uint32_t>((static_cast<uint64_t>(mclks) * macro_period_ns(vcsel_pclks) + 500u) / 1000u);
}

// Inverse of mclks_to_us, rounded to nearest: 5338 us at 14 clocks gives 100 again.
uint32_t us_to_mclks(uint32_t us, uint8_t vcsel_pclks) {
  uint32_t period = macro_period_ns(vcsel_pclks);
  return static_cast<uint32_t>((static_cast<uint64_t>(us) * 1000u + period / 2) / period);
}

// Timeout registers hold (mantissa << exponent) + 1 as exponent:mantissa.
uint32_t decode_timeout(uint16_t reg) { return (static_cast<uint32_t>(reg & 0xFF) << (reg >> 8)) + 1; }

// Halves the value until it fits in eight bits, dropping low bits, so the stored timeout can be
// slightly shorter. 1000 becomes 999, 499, 249 with exponent 2, stored as 0x02F9, which decodes to
// 997.
uint16_t encode_timeout(uint32_t mclks) {
  if (mclks == 0) return 0;
  uint32_t mantissa = mclks - 1;
  uint16_t exponent = 0;
  while (mantissa > 0xFF) {
    mantissa >>= 1;
    ++exponent;
  }
  return static_cast<uint16_t>((exponent << 8) | mantissa);
}

// Register value 6 means 14 clocks; VL53L0X_setVcselPulsePeriod applies the inverse, (14 >> 1) - 1
// = 6.
uint8_t decode_vcsel_period(uint8_t reg) { return static_cast<uint8_t>((reg + 1) << 1); }

StepTimeouts read_steps(VL53L0X* dev) {
  StepTimeouts s{};
  s.enables = VL53L0X_readReg(dev, SYSTEM_SEQUENCE_CONFIG);
  s.pre_range_vcsel_pclks = VL53L0X_getVcselPulsePeriod(dev, VcselPeriodPreRange);
  s.final_range_vcsel_pclks = VL53L0X_getVcselPulsePeriod(dev, VcselPeriodFinalRange);
  // This one-byte register holds the count less one. The MSRC, DSS and TCC steps share it and run
  // on the pre-range VCSEL period.
  s.msrc_dss_tcc_mclks = VL53L0X_readReg(dev, MSRC_CONFIG_TIMEOUT_MACROP) + 1u;
  s.msrc_dss_tcc_us = mclks_to_us(s.msrc_dss_tcc_mclks, s.pre_range_vcsel_pclks);
  s.pre_range_mclks = decode_timeout(VL53L0X_readReg16Bit(dev, PRE_RANGE_CONFIG_TIMEOUT_MACROP_HI));
  s.pre_range_us = mclks_to_us(s.pre_range_mclks, s.pre_range_vcsel_pclks);
  // The chip counts the final range's timeout from the start of the pre-range.
  s.final_range_mclks = decode_timeout(VL53L0X_readReg16Bit(dev, FINAL_RANGE_CONFIG_TIMEOUT_MACROP_HI));
  // The comparison keeps the unsigned subtraction from wrapping when the stored total is smaller
  // than the pre-range count.
  if ((s.enables & kStepPreRange) && s.final_range_mclks >= s.pre_range_mclks) s.final_range_mclks -= s.pre_range_mclks;
  s.final_range_us = mclks_to_us(s.final_range_mclks, s.final_range_vcsel_pclks);
  return s;
}

// Every step but the final range, us.
uint32_t budget_without_final(const StepTimeouts& s) {
  // With the default steps 0xE8 the fixed parts come to 1910 + 960 + 2 * 690 + 660 = 4910 us, to
  // which twice the shared timeout and the pre-range time are added.
  uint32_t us = kStartOverheadUs + kEndOverheadUs;
  if (s.enables & kStepTcc) us += s.msrc_dss_tcc_us + kTccOverheadUs;
  // DSS is charged for two passes, and when it is enabled MSRC adds nothing of its own.
  if (s.enables & kStepDss) us += 2 * (s.msrc_dss_tcc_us + kDssOverheadUs);
  else if (s.enables & kStepMsrc) us += s.msrc_dss_tcc_us + kMsrcOverheadUs;
  if (s.enables & kStepPreRange) us += s.pre_range_us + kPreRangeOverheadUs;
  return us;
}

void write_final_range_timeout(VL53L0X* dev, const StepTimeouts& s, uint32_t final_us) {
  uint32_t mclks = us_to_mclks(final_us, s.final_range_vcsel_pclks);
  // Mirrors the subtraction in read_steps: the register has to include the pre-range count, or the
  // final range would be cut short by that amount.
  if (s.enables & kStepPreRange) mclks += s.pre_range_mclks;
  VL53L0X_writeReg16Bit(dev, FINAL_RANGE_CONFIG_TIMEOUT_MACROP_HI, encode_timeout(mclks));
}

void start_timeout(VL53L0X* dev) { dev->timeout_start_ms = HAL_GetTick(); }
bool timeout_expired(VL53L0X* dev) {
  // An io_timeout of 0 switches the limit off, and the wait then lasts until the chip reports a
  // result.
  return dev->io_timeout > 0 && HAL_GetTick() - dev->timeout_start_ms > dev->io_timeout;
}

// Waits for the chip to flag a finished measurement; false on time-out.
bool wait_for_result(VL53L0X* dev) {
  start_timeout(dev);
  // A failed read returns 0, which looks the same as "not ready", so a dead bus ends here through
  // the time-out.
  while ((VL53L0X_readReg(dev, RESULT_INTERRUPT_STATUS) & 0x07) == 0) {
    if (timeout_expired(dev)) {
      dev->did_timeout = true;
      return false;
    }
  }
  return true;
}

// One VHV (0x40) or phase (0x00) reference calibration.
bool single_ref_calibration(VL53L0X* dev, uint8_t vhv_init) {
  // Bit 0 starts the measurement and vhv_init selects the kind of calibration. The sequence
  // register must already hold the matching step, 0x01 for VHV or 0x02 for phase.
  VL53L0X_writeReg(dev, SYSRANGE_START, static_cast<uint8_t>(0x01 | vhv_init));
  if (!wait_for_result(dev)) return false;
  VL53L0X_writeReg(dev, SYSTEM_INTERRUPT_CLEAR, 0x01);
  VL53L0X_writeReg(dev, SYSRANGE_START, 0x00);
  return true;
}

bool phase_calibration(VL53L0X* dev) {
  uint8_t steps = VL53L0X_readReg(dev, SYSTEM_SEQUENCE_CONFIG);
  VL53L0X_writeReg(dev, SYSTEM_SEQUENCE_CONFIG, 0x02);
  bool ok = single_ref_calibration(dev, 0x00);
  // The caller's steps go back whether or not the calibration succeeded, so a time-out does not
  // leave the chip in the calibration sequence.
  VL53L0X_writeReg(dev, SYSTEM_SEQUENCE_CONFIG, steps);
  return ok;
}

// The internal stop variable lives behind the chip's page-select register.
void open_internal_page(VL53L0X* dev) {
  VL53L0X_writeReg(dev, POWER_MANAGEMENT_GO1_POWER_FORCE, 0x01);
  VL53L0X_writeReg(dev, PAGE_SELECT, 0x01);
  VL53L0X_writeReg(dev, SYSRANGE_START, 0x00);
}
// Undoes open_internal_page in reverse order. The two must be paired, since ordinary register
// access expects page 0.
void close_internal_page(VL53L0X* dev) {
  VL53L0X_writeReg(dev, SYSRANGE_START, 0x01);
  VL53L0X_writeReg(dev, PAGE_SELECT, 0x00);
  VL53L0X_writeReg(dev, POWER_MANAGEMENT_GO1_POWER_FORCE, 0x00);
}

}  // namespace

// A failure shows up in dev->last_status alone, and the next transfer overwrites it, so check it
// straight after the write that matters.
void VL53L0X_writeReg(VL53L0X* dev, uint8_t reg, uint8_t value) {
  uint8_t bytes[2] = {reg, value};
  transmit(dev, bytes, sizeof bytes);
}

void VL53L0X_writeReg16Bit(VL53L0X* dev, uint8_t reg, uint16_t value) {
  // The chip takes multi-byte values high byte first.
  uint8_t bytes[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  transmit(dev, bytes, sizeof bytes);
}

void VL53L0X_writeReg32Bit(VL53L0X* dev, uint8_t reg, uint32_t value) {
  uint8_t bytes[5] = {reg, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  transmit(dev, bytes, sizeof bytes);
}

// Returns 0 on a bus failure, which cannot be told from a register that holds 0 without looking at
// last_status.
uint8_t VL53L0X_readReg(VL53L0X* dev, uint8_t reg) {
  uint8_t value = 0;
  return read_bytes(dev, reg, &value, 1) ? value : 0;
}

uint16_t VL53L0X_readReg16Bit(VL53L0X* dev, uint8_t reg) {
  uint8_t b[2] = {0, 0};
  return read_bytes(dev, reg, b, 2) ? static_cast<uint16_t>((b[0] << 8) | b[1]) : 0;
}

bool VL53L0X_init(VL53L0X* dev) {
  if (dev->io_2v8)
    VL53L0X_writeReg(dev, VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV,
                     static_cast<uint8_t>(VL53L0X_readReg(dev, VHV_CONFIG_PAD_SCL_SDA_EXTSUP_HV) | 0x01));
  VL53L0X_writeReg(dev, I2C_MODE, 0x00);  // standard mode

  open_internal_page(dev);
  // Saved here because VL53L0X_stopContinuous overwrites the chip's copy with 0 and
  // VL53L0X_startContinuous restores it from the record.
  dev->stop_variable = VL53L0X_readReg(dev, INTERNAL_STOP_VARIABLE);
  close_internal_page(dev);

  // Leave the signal-rate checks of the MSRC and pre-range steps off; the
  // final range keeps its limit.
  VL53L0X_writeReg(dev, MSRC_CONFIG_CONTROL, static_cast<uint8_t>(VL53L0X_readReg(dev, MSRC_CONFIG_CONTROL) | 0x12));
  VL53L0X_setSignalRateLimit(dev, 0.25f);
  VL53L0X_writeReg(dev, SYSTEM_SEQUENCE_CONFIG, 0xFF);

  // A new sample raises the interrupt; the output is active high so the
  // board's rising-edge line sees each sample.
  VL53L0X_writeReg(dev, SYSTEM_INTERRUPT_CONFIG_GPIO, 0x04);
  VL53L0X_writeReg(dev, GPIO_HV_MUX_ACTIVE_HIGH,
                   static_cast<uint8_t>(VL53L0X_readReg(dev, GPIO_HV_MUX_ACTIVE_HIGH) | 0x10));
  VL53L0X_writeReg(dev, SYSTEM_INTERRUPT_CLEAR, 0x01);

  // The budget is measured with all steps enabled and applied again after some are switched off,
  // so the time they used goes to the final range.
  dev->measurement_timing_budget_us = VL53L0X_getMeasurementTimingBudget(dev);
  VL53L0X_writeReg(dev, SYSTEM_SEQUENCE_CONFIG, kDefaultSteps);
  VL53L0X_setMeasurementTimingBudget(dev, dev->measurement_timing_budget_us);

  // Reference calibrations: VHV, then phase.
  VL53L0X_writeReg(dev, SYSTEM_SEQUENCE_CONFIG, 0x01);
  if (!single_ref_calibration(dev, 0x40)) return false;
  VL53L0X_writeReg(dev, SYSTEM_SEQUENCE_CONFIG, 0x02);
  if (!single_ref_calibration(dev, 0x00)) return false;
  VL53L0X_writeReg(dev, SYSTEM_SEQUENCE_CONFIG, kDefaultSteps);
  return dev->last_status == HAL_OK;
}

bool VL53L0X_setSignalRateLimit(VL53L0X* dev, float limit_mcps) {
  // 9.7 fixed point.
  if (!(limit_mcps >= 0.0f && limit_mcps <= 511.99f)) return false;
  VL53L0X_writeReg16Bit(dev, FINAL_RANGE_CONFIG_MIN_COUNT_RATE_RTN_LIMIT, static_cast<uint16_t>(limit_mcps * 128.0f));
  return true;
}

float VL53L0X_getSignalRateLimit(VL53L0X* dev) {
  return static_cast<float>(VL53L0X_readReg16Bit(dev, FINAL_RANGE_CONFIG_MIN_COUNT_RATE_RTN_LIMIT)) / 128.0f;
}

uint8_t VL53L0X_getVcselPulsePeriod(VL53L0X* dev, vcselPeriodType type) {
  uint8_t reg = type == VcselPeriodPreRange ? PRE_RANGE_CONFIG_VCSEL_PERIOD : FINAL_RANGE_CONFIG_VCSEL_PERIOD;
  return decode_vcsel_period(VL53L0X_readReg(dev, reg));
}

bool VL53L0X_setVcselPulsePeriod(VL53L0X* dev, vcselPeriodType type, uint8_t period_pclks) {
  bool pre = type == VcselPeriodPreRange;
  // Even periods only: 12 to 18 PCLKs before the final range, 8 to 14 in it.
  uint8_t lo = pre ? 12 : 8, hi = pre ? 18 : 14;
  if (period_pclks < lo || period_pclks > hi || (period_pclks & 1)) return false;
  uint8_t encoded = static_cast<uint8_t>((period_pclks >> 1) - 1);
  // Taken before the period register changes, because the stored counts convert to the right times
  // only with the old period.
  StepTimeouts s = read_steps(dev);

  if (pre) {
    // Keep each step's time: re-express its timeout in the new macro period.
    VL53L0X_writeReg(dev, PRE_RANGE_CONFIG_VCSEL_PERIOD, encoded);
    // Going from 14 to 18 clocks, 100 macro periods are 5338 us and become 78 of the longer
    // periods.
    uint32_t pre_mclks = us_to_mclks(s.pre_range_us, period_pclks);
    VL53L0X_writeReg16Bit(dev, PRE_RANGE_CONFIG_TIMEOUT_MACROP_HI, encode_timeout(pre_mclks));
    uint32_t msrc_mclks = us_to_mclks(s.msrc_dss_tcc_us, period_pclks);
    // Stored as the count less one, so 256 is the largest that fits in a byte; longer timeouts are
    // held at 255 and a count of 0 is stored as 0.
    VL53L0X_writeReg(dev, MSRC_CONFIG_TIMEOUT_MACROP,
                     static_cast<uint8_t>(msrc_mclks > 256 ? 255 : (msrc_mclks ? msrc_mclks - 1 : 0)));
  } else {
    VL53L0X_writeReg(dev, FINAL_RANGE_CONFIG_VCSEL_PERIOD, encoded);
    // Read again to pick up the new final-range period, while the duration still comes from the
    // earlier snapshot.
    StepTimeouts now = read_steps(dev);
    write_final_range_timeout(dev, now, s.final_range_us);
  }
  // Rounding and the changed steps shift the total, so the final range is fitted to the stored
  // budget again. A value of 0 means no budget has been recorded yet.
  if (dev->measurement_timing_budget_us) VL53L0X_setMeasurementTimingBudget(dev, dev->measurement_timing_budget_us);
  // A new period needs a new phase reference.
  return phase_calibration(dev);
}

// Besides returning the total, this replaces the budget stored in the record.
uint32_t VL53L0X_getMeasurementTimingBudget(VL53L0X* dev) {
  StepTimeouts s = read_steps(dev);
  uint32_t us = budget_without_final(s);
  if (s.enables & kStepFinalRange) us += s.final_range_us + kFinalRangeOverheadUs;
  dev->measurement_timing_budget_us = us;
  return us;
}

// The final range is the one step that gets adjusted. With a budget of 33000 us, a shared timeout
// of 500 us and a pre-range of 2000 us under the default steps, 8460 us are used and the final
// range gets 24540 us. A budget the other steps already exceed is refused and changes nothing.
bool VL53L0X_setMeasurementTimingBudget(VL53L0X* dev, uint32_t budget_us) {
  if (budget_us < kMinTimingBudgetUs) return false;
  StepTimeouts s = read_steps(dev);
  uint32_t used = budget_without_final(s);
  if (s.enables & kStepFinalRange) {
    used += kFinalRangeOverheadUs;
    if (used > budget_us) return false;
    write_final_range_timeout(dev, s, budget_us - used);
  }
  dev->measurement_timing_budget_us = budget_us;
  return true;
}

void VL53L0X_startContinuous(VL53L0X* dev, uint32_t period_ms) {
  open_internal_page(dev);
  // Must precede the start command, as an earlier stop has set the chip's copy to 0.
  VL53L0X_writeReg(dev, INTERNAL_STOP_VARIABLE, dev->stop_variable);
  close_internal_page(dev);
  if (period_ms != 0) {
    // The period register counts oscillator ticks; the chip reports how
    // many make a millisecond.
    uint16_t osc_per_ms = VL53L0X_readReg16Bit(dev, OSC_CALIBRATE_VAL);
    // At 1000 ticks per millisecond, a period of 50 ms is written as 50000. If the calibration
    // value reads as 0, the period is written unscaled.
    if (osc_per_ms != 0) period_ms *= osc_per_ms;
    VL53L0X_writeReg32Bit(dev, SYSTEM_INTERMEASUREMENT_PERIOD, period_ms);
    VL53L0X_writeReg(dev, SYSRANGE_START, 0x04);  // timed
  } else {
    VL53L0X_writeReg(dev, SYSRANGE_START, 0x02);  // back to back
  }
}

void VL53L0X_stopContinuous(VL53L0X* dev) {
  VL53L0X_writeReg(dev, SYSRANGE_START, 0x01);  // single shot ends the series
  open_internal_page(dev);
  VL53L0X_writeReg(dev, INTERNAL_STOP_VARIABLE, 0x00);
  close_internal_page(dev);
}

uint16_t VL53L0X_readRangeContinuousMillimeters(VL53L0X* dev) {
  // 65535 marks a time-out, which VL53L0X_timeoutOccurred also reports.
  if (!wait_for_result(dev)) return 65535;
  // The range sits ten bytes into the result block.
  uint16_t range = VL53L0X_readReg16Bit(dev, RESULT_RANGE_STATUS + 10);
  // Without this clear the next call would find the flag still set and return at once instead of
  // waiting for a new sample.
  VL53L0X_writeReg(dev, SYSTEM_INTERRUPT_CLEAR, 0x01);
  return range;
}

// Reading the flag also resets it, so a time-out is reported once, and several time-outs since the
// last call count as one.
bool VL53L0X_timeoutOccurred(VL53L0X* dev) {
  bool was = dev->did_timeout;
  dev->did_timeout = false;
  return was;
}
