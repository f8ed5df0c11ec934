// BME680 sensor API, from the chip's datasheet: memory map, SPI paging,
// control registers, calibration layout and the integer compensation.
#include "bme680/bme680_api.h"

#include <string.h>

namespace {

// Register addresses (the chip's 8-bit map; SPI reaches the upper half in
// page 0 and the lower half in page 1).
constexpr uint8_t kRegCalib1 = 0x89;  // 25 bytes: par_t2 ... par_p10
constexpr uint8_t kLenCalib1 = 25;
constexpr uint8_t kRegCalib2 = 0xE1;  // 16 bytes: par_h2 ... par_g3
constexpr uint8_t kLenCalib2 = 16;
constexpr uint8_t kRegHeatVal = 0x00;  // res_heat_val, res_heat_range (0x02), range_sw_err (0x04)
constexpr uint8_t kRegChipId = 0xD0;
constexpr uint8_t kRegSoftReset = 0xE0;
constexpr uint8_t kSoftResetCmd = 0xB6;
constexpr uint8_t kRegStatus = 0x73;  // spi_mem_page; reachable from both pages
constexpr uint8_t kMemPageMsk = 0x10;  // 0: page 0 (0x80-0xFF), 1: page 1 (0x00-0x7F)
constexpr uint8_t kRegConfig = 0x75;
constexpr uint8_t kRegCtrlMeas = 0x74;
constexpr uint8_t kRegCtrlHum = 0x72;
constexpr uint8_t kRegCtrlGas1 = 0x71;
constexpr uint8_t kRegCtrlGas0 = 0x70;
constexpr uint8_t kRegGasWait0 = 0x64;
constexpr uint8_t kRegResHeat0 = 0x5A;
constexpr uint8_t kRegField0 = 0x1D;  // meas_status_0 ... gas_r_lsb
constexpr uint8_t kLenField = 15;

// The other six bits of this register hold the temperature and pressure oversampling, so mode
// changes have to preserve them.
constexpr uint8_t kModeMsk = 0x03;
constexpr uint8_t kResetPeriodMs = 10;  // the chip needs 2 ms after a soft reset
constexpr uint8_t kPollPeriodMs = 10;
// Ten polls spaced by kPollPeriodMs give a sample about 100 ms to appear, plus bus time.
constexpr int kDataPolls = 10;

int8_t check(const bme680_dev* dev) {
  if (!dev || !dev->read || !dev->write || !dev->delay_ms) return BME680_E_NULL_PTR;
  return BME680_OK;
}

// Refreshes the cached page from the chip. select_page skips the bus when the cache matches, so a
// stale mem_page would send accesses to the wrong half of the register map.
int8_t read_status_page(bme680_dev* dev) {
  uint8_t v = 0;
  dev->com_rslt = dev->read(dev->dev_id, kRegStatus | BME680_SPI_RD_MSK, &v, 1);
  if (dev->com_rslt != 0) return BME680_E_COM_FAIL;
  dev->mem_page = v & kMemPageMsk;
  return BME680_OK;
}

// Selects the SPI page that holds `reg`; the status register is in both.
int8_t select_page(uint8_t reg, bme680_dev* dev) {
  if (dev->intf != BME680_SPI_INTF || (reg & 0x7F) == kRegStatus) return BME680_OK;
  // Kept in masked form so that it compares directly with mem_page: 0 for register 0xD0, 0x10 for
  // register 0x5A.
  uint8_t want = reg > 0x7F ? 0 : kMemPageMsk;
  if (dev->mem_page == want) return BME680_OK;
  uint8_t v = 0;
  dev->com_rslt = dev->read(dev->dev_id, kRegStatus | BME680_SPI_RD_MSK, &v, 1);
  if (dev->com_rslt != 0) return BME680_E_COM_FAIL;
  v = static_cast<uint8_t>((v & ~kMemPageMsk) | want);
  dev->com_rslt = dev->write(dev->dev_id, kRegStatus & BME680_SPI_WR_MSK, &v, 1);
  if (dev->com_rslt != 0) return BME680_E_COM_FAIL;
  // Updated after the write has succeeded, so a failed switch is tried again on the next access.
  dev->mem_page = want;
  return BME680_OK;
}

// Reads the three blocks before decoding any of them, so a bus failure leaves dev->calib
// unchanged. The third block is in the other SPI page, and bme680_get_regs makes the switch.
int8_t read_calibration(bme680_dev* dev) {
  uint8_t a[kLenCalib1], b[kLenCalib2], c[5];
  int8_t rslt = bme680_get_regs(kRegCalib1, a, kLenCalib1, dev);
  if (rslt == BME680_OK) rslt = bme680_get_regs(kRegCalib2, b, kLenCalib2, dev);
  if (rslt == BME680_OK) rslt = bme680_get_regs(kRegHeatVal, c, sizeof c, dev);
  if (rslt != BME680_OK) return rslt;
  // a[i] holds register 0x89 + i, b[i] register 0xE1 + i.
  auto u16 = [](uint8_t msb, uint8_t lsb) { return static_cast<uint16_t>((msb << 8) | lsb); };
  bme680_calib_data& k = dev->calib;
  // The low byte is at the lower address. u16 joins the bytes unsigned and the outer cast gives
  // the sign: 0x18 and 0xFC make 0xFC18, which is -1000.
  k.par_t2 = static_cast<int16_t>(u16(a[0x8B - 0x89], a[0x8A - 0x89]));
  k.par_t3 = static_cast<int8_t>(a[0x8C - 0x89]);
  k.par_p1 = u16(a[0x8F - 0x89], a[0x8E - 0x89]);
  k.par_p2 = static_cast<int16_t>(u16(a[0x91 - 0x89], a[0x90 - 0x89]));
  k.par_p3 = static_cast<int8_t>(a[0x92 - 0x89]);
  k.par_p4 = static_cast<int16_t>(u16(a[0x95 - 0x89], a[0x94 - 0x89]));
  k.par_p5 = static_cast<int16_t>(u16(a[0x97 - 0x89], a[0x96 - 0x89]));
  // par_p7 sits one address below par_p6, so these two do not follow the numeric order.
  k.par_p7 = static_cast<int8_t>(a[0x98 - 0x89]);
  k.par_p6 = static_cast<int8_t>(a[0x99 - 0x89]);
  k.par_p8 = static_cast<int16_t>(u16(a[0x9D - 0x89], a[0x9C - 0x89]));
  k.par_p9 = static_cast<int16_t>(u16(a[0x9F - 0x89], a[0x9E - 0x89]));
  k.par_p10 = a[0xA0 - 0x89];
  // par_h2 and par_h1 are 12-bit values sharing register 0xE2: its high nibble ends par_h2, its
  // low nibble ends par_h1. Bytes 0x3F, 0x2A, 0x2D give par_h2 = 0x3F2 and par_h1 = 0x2DA.
  k.par_h2 = static_cast<uint16_t>((b[0xE1 - 0xE1] << 4) | (b[0xE2 - 0xE1] >> 4));
  k.par_h1 = static_cast<uint16_t>((b[0xE3 - 0xE1] << 4) | (b[0xE2 - 0xE1] & 0x0F));
  k.par_h3 = static_cast<int8_t>(b[0xE4 - 0xE1]);
  k.par_h4 = static_cast<int8_t>(b[0xE5 - 0xE1]);
  k.par_h5 = static_cast<int8_t>(b[0xE6 - 0xE1]);
  k.par_h6 = b[0xE7 - 0xE1];
  k.par_h7 = static_cast<int8_t>(b[0xE8 - 0xE1]);
  k.par_t1 = u16(b[0xEA - 0xE1], b[0xE9 - 0xE1]);
  k.par_gh2 = static_cast<int16_t>(u16(b[0xEC - 0xE1], b[0xEB - 0xE1]));
  k.par_gh1 = static_cast<int8_t>(b[0xED - 0xE1]);
  k.par_gh3 = static_cast<int8_t>(b[0xEE - 0xE1]);
  k.res_heat_val = static_cast<int8_t>(c[0]);
  // Two bits, 0 to 3; bme680_calc_heater_res adds 4, so its divisor stays between 4 and 7.
  k.res_heat_range = static_cast<uint8_t>((c[2] >> 4) & 0x03);
  // The inner cast makes the shift extend the sign: 0xF0 becomes -16, then -1.
  k.range_sw_err = static_cast<int8_t>(static_cast<int8_t>(c[4]) >> 4);  // signed 4-bit field
  return BME680_OK;
}

}  // namespace

// The SPI page is chosen from reg_addr alone, so a block must not cross from one page into the
// other. The callback's own result stays in com_rslt for the caller to inspect.
int8_t bme680_get_regs(uint8_t reg_addr, uint8_t* data, uint16_t len, bme680_dev* dev) {
  int8_t rslt = check(dev);
  if (rslt != BME680_OK) return rslt;
  if (!data) return BME680_E_NULL_PTR;
  if (dev->intf == BME680_SPI_INTF) {
    rslt = select_page(reg_addr, dev);
    if (rslt != BME680_OK) return rslt;
    reg_addr = static_cast<uint8_t>(reg_addr | BME680_SPI_RD_MSK);
  }
  dev->com_rslt = dev->read(dev->dev_id, reg_addr, data, len);
  return dev->com_rslt == 0 ? BME680_OK : BME680_E_COM_FAIL;
}

// Writes up to ten registers, the capacity of buf, in one transfer. Page selection may itself
// write to the chip; it happens while buf is being filled, so the page is in place before the
// transfer goes out.
int8_t bme680_set_regs(const uint8_t* reg_addr, const uint8_t* data, uint8_t len, bme680_dev* dev) {
  int8_t rslt = check(dev);
  if (rslt != BME680_OK) return rslt;
  if (!reg_addr || !data) return BME680_E_NULL_PTR;
  if (len == 0 || len > 10) return BME680_E_INVALID_LENGTH;
  // One transfer of register / value pairs; in SPI mode all of them must lie
  // in one page, which the callers see to.
  uint8_t buf[2 * 10];
  for (uint8_t i = 0; i < len; ++i) {
    uint8_t reg = reg_addr[i];
    if (dev->intf == BME680_SPI_INTF) {
      rslt = select_page(reg, dev);
      if (rslt != BME680_OK) return rslt;
      reg = static_cast<uint8_t>(reg & BME680_SPI_WR_MSK);
    }
    buf[2 * i] = reg;
    buf[2 * i + 1] = data[i];
  }
  // The callback takes the first address separately, so the rest is one byte shorter than the
  // buffer: two pairs make four bytes, sent as one address and three data bytes.
  dev->com_rslt = dev->write(dev->dev_id, buf[0], &buf[1], static_cast<uint16_t>(2 * len - 1));
  return dev->com_rslt == 0 ? BME680_OK : BME680_E_COM_FAIL;
}

// In SPI mode the page is read first, because the record may not match the chip yet and the reset
// register can be reached in page 0 only. The delay runs even if the write failed; that failure is
// then returned.
int8_t bme680_soft_reset(bme680_dev* dev) {
  int8_t rslt = check(dev);
  if (rslt != BME680_OK) return rslt;
  if (dev->intf == BME680_SPI_INTF && (rslt = read_status_page(dev)) != BME680_OK) return rslt;
  uint8_t reg = kRegSoftReset, cmd = kSoftResetCmd;
  rslt = bme680_set_regs(&reg, &cmd, 1, dev);
  dev->delay_ms(kResetPeriodMs);
  // The reset put the chip back on page 0.
  if (rslt == BME680_OK && dev->intf == BME680_SPI_INTF) rslt = read_status_page(dev);
  return rslt;
}

// The callbacks, dev_id and intf must be set beforehand. The coefficients are read after the chip
// ID has matched; on a mismatch chip_id keeps the value that was read.
int8_t bme680_init(bme680_dev* dev) {
  int8_t rslt = check(dev);
  if (rslt != BME680_OK) return rslt;
  rslt = bme680_soft_reset(dev);
  if (rslt != BME680_OK) return rslt;
  rslt = bme680_get_regs(kRegChipId, &dev->chip_id, 1, dev);
  if (rslt != BME680_OK) return rslt;
  if (dev->chip_id != BME680_CHIP_ID) return BME680_E_DEV_NOT_FOUND;
  return read_calibration(dev);
}

int8_t bme680_get_sensor_mode(bme680_dev* dev) {
  uint8_t v = 0;
  int8_t rslt = bme680_get_regs(kRegCtrlMeas, &v, 1, dev);
  if (rslt == BME680_OK) dev->power_mode = v & kModeMsk;
  return rslt;
}

// Brings the chip to dev->power_mode by way of sleep: clears the mode bits, waits 10 ms and reads
// back, up to five times. A request for sleep needs no further write.
int8_t bme680_set_sensor_mode(bme680_dev* dev) {
  int8_t rslt = check(dev);
  if (rslt != BME680_OK) return rslt;
  uint8_t reg = kRegCtrlMeas, v = 0;
  // The chip takes a new mode only from sleep; a measurement still running
  // is given a few periods to end.
  for (int tries = 0; tries < 5; ++tries) {
    rslt = bme680_get_regs(kRegCtrlMeas, &v, 1, dev);
    if (rslt != BME680_OK) return rslt;
    if ((v & kModeMsk) == BME680_SLEEP_MODE) break;
    v = static_cast<uint8_t>(v & ~kModeMsk);
    rslt = bme680_set_regs(&reg, &v, 1, dev);
    if (rslt != BME680_OK) return rslt;
    dev->delay_ms(kPollPeriodMs);
  }
  if (dev->power_mode == BME680_SLEEP_MODE) return BME680_OK;
  // v still carries the oversampling bits from the last read, so 0x54 with forced mode requested
  // becomes 0x55.
  v = static_cast<uint8_t>((v & ~kModeMsk) | (dev->power_mode & kModeMsk));
  return bme680_set_regs(&reg, &v, 1, dev);
}

// Converts a target in °C to the heater's register code. The integer divisions truncate, so their
// order is part of the result. With temp 300 and the five coefficients at 0, var2 is 784 * 558693
// = 438015312, var4 is 54751914, var4 / var5 is 835, res_x100 is 19890 and the code is 199.
uint8_t bme680_calc_heater_res(uint16_t temp, int8_t amb_temp, const bme680_calib_data* calib) {
  if (temp > 400) temp = 400;  // the heater's limit
  int32_t var1 = ((static_cast<int32_t>(amb_temp) * calib->par_gh3) / 10) * 256;
  int32_t var2 = (calib->par_gh1 + 784) *
                 (((((calib->par_gh2 + 154009) * static_cast<int32_t>(temp) * 5) / 100) + 3276800) / 10);
  int32_t var3 = var1 + (var2 / 2);
  int32_t var4 = var3 / (calib->res_heat_range + 4);
  int32_t var5 = (131 * calib->res_heat_val) + 65536;
  int32_t res_x100 = ((var4 / var5) - 250) * 34;
  return static_cast<uint8_t>((res_x100 + 50) / 100);
}

// Each division by 4 truncates, so the coded time can be a little short: 150 becomes 37 with
// factor 1, coded 37 + 64 = 101, which stands for 148 ms. From 4032 (63 * 64) up, the largest code
// is returned.
uint8_t bme680_calc_heater_dur(uint16_t dur) {
  // gas_wait: six bits of value, two bits of multiplier (1, 4, 16, 64).
  if (dur >= 0xFC0) return 0xFF;
  uint8_t factor = 0;
  while (dur > 0x3F) {
    dur = static_cast<uint16_t>(dur / 4);
    ++factor;
  }
  return static_cast<uint8_t>(dur + factor * 64);
}

// Applies the groups selected in desired and leaves the chip asleep, so a measurement needs
// bme680_set_sensor_mode afterwards. The first failure ends the sequence, with the earlier groups
// already written.
int8_t bme680_set_sensor_settings(uint16_t desired, bme680_dev* dev) {
  int8_t rslt = check(dev);
  if (rslt != BME680_OK) return rslt;
  // Settings are taken in sleep mode only.
  uint8_t mode = dev->power_mode;
  // bme680_set_sensor_mode takes its target from the record, so sleep is placed there for the
  // call. The caller's mode is put back before the result is checked, so a failure does not lose
  // it.
  dev->power_mode = BME680_SLEEP_MODE;
  rslt = bme680_set_sensor_mode(dev);
  dev->power_mode = mode;
  if (rslt != BME680_OK) return rslt;

  if (desired & BME680_GAS_MEAS_SEL) {
    // Both registers lie below 0x80, in one SPI page, as a combined transfer requires. The
    // resistance depends on dev->calib and dev->amb_temp, so both must be filled in first.
    uint8_t regs[2] = {kRegResHeat0, kRegGasWait0};
    uint8_t vals[2] = {bme680_calc_heater_res(dev->gas_sett.heatr_temp, dev->amb_temp, &dev->calib),
                       bme680_calc_heater_dur(dev->gas_sett.heatr_dur)};
    if ((rslt = bme680_set_regs(regs, vals, 2, dev)) != BME680_OK) return rslt;
  }
  uint8_t v = 0, reg = 0;
  if (desired & BME680_FILTER_SEL) {
    reg = kRegConfig;
    if ((rslt = bme680_get_regs(reg, &v, 1, dev)) != BME680_OK) return rslt;
    v = static_cast<uint8_t>((v & ~0x1C) | ((dev->tph_sett.filter & 0x07) << 2));
    if ((rslt = bme680_set_regs(&reg, &v, 1, dev)) != BME680_OK) return rslt;
  }
  if (desired & BME680_HCNTRL_SEL) {
    reg = kRegCtrlGas0;
    if ((rslt = bme680_get_regs(reg, &v, 1, dev)) != BME680_OK) return rslt;
    // No shift here: heatr_ctrl is already in register position, BME680_DISABLE_HEATER being bit 3
    // itself.
    v = static_cast<uint8_t>((v & ~0x08) | (dev->gas_sett.heatr_ctrl & 0x08));
    if ((rslt = bme680_set_regs(&reg, &v, 1, dev)) != BME680_OK) return rslt;
  }
  if (desired & (BME680_OST_SEL | BME680_OSP_SEL)) {
    reg = kRegCtrlMeas;
    if ((rslt = bme680_get_regs(reg, &v, 1, dev)) != BME680_OK) return rslt;
    // Temperature takes bits 7:5 and pressure bits 4:2, so 2X and 16X give 0x40 | 0x14 = 0x54. The
    // separate masks let either change alone.
    if (desired & BME680_OST_SEL) v = static_cast<uint8_t>((v & ~0xE0) | ((dev->tph_sett.os_temp & 0x07) << 5));
    if (desired & BME680_OSP_SEL) v = static_cast<uint8_t>((v & ~0x1C) | ((dev->tph_sett.os_pres & 0x07) << 2));
    if ((rslt = bme680_set_regs(&reg, &v, 1, dev)) != BME680_OK) return rslt;
  }
  if (desired & BME680_OSH_SEL) {
    reg = kRegCtrlHum;
    if ((rslt = bme680_get_regs(reg, &v, 1, dev)) != BME680_OK) return rslt;
    v = static_cast<uint8_t>((v & ~0x07) | (dev->tph_sett.os_hum & 0x07));
    if ((rslt = bme680_set_regs(&reg, &v, 1, dev)) != BME680_OK) return rslt;
  }
  if (desired & (BME680_RUN_GAS_SEL | BME680_NBCONV_SEL)) {
    reg = kRegCtrlGas1;
    if ((rslt = bme680_get_regs(reg, &v, 1, dev)) != BME680_OK) return rslt;
    // run_gas goes to bit 4 and nb_conv to bits 3:0, so both can share one read and one write.
    if (desired & BME680_RUN_GAS_SEL) v = static_cast<uint8_t>((v & ~0x10) | ((dev->gas_sett.run_gas & 0x01) << 4));
    if (desired & BME680_NBCONV_SEL) v = static_cast<uint8_t>((v & ~0x0F) | (dev->gas_sett.nb_conv & 0x0F));
    if ((rslt = bme680_set_regs(&reg, &v, 1, dev)) != BME680_OK) return rslt;
  }
  return BME680_OK;
}

void bme680_get_profile_dur(uint16_t* duration, const bme680_dev* dev) {
  if (!duration || !dev) return;
  static const uint8_t kCycles[6] = {0, 1, 2, 4, 8, 16};
  // Codes above 5 count as 16 cycles, which also keeps the table index in range.
  auto cycles = [](uint8_t os) { return os < 6 ? kCycles[os] : 16; };
  uint32_t n = cycles(dev->tph_sett.os_temp) + cycles(dev->tph_sett.os_pres) + cycles(dev->tph_sett.os_hum);
  // 1963 us per oversampling cycle, 4793 us of switching and the gas
  // conversion, rounded to ms, then 1 ms to wake up.
  uint32_t us = n * 1963u + 4793u;
  // With 2X, 16X and 1X, n is 19 and us is 42090, giving 42 + 1 = 43 ms; a heater time of 150 ms
  // raises that to 193.
  uint32_t ms = us / 1000u + 1u;
  if (dev->gas_sett.run_gas) ms += dev->gas_sett.heatr_dur;
  *duration = static_cast<uint16_t>(ms);
}

// Must run before the pressure and humidity functions, which read the t_fine stored here. With
// par_t1 = par_t2 = 26000, par_t3 = 3 and a reading of 500000, var1 is 10500, var2 is 133300 and
// var3 is 19; t_fine is 133319 and the result 2604, or 26.04 °C.
int16_t bme680_calc_temperature(uint32_t temp_adc, bme680_calib_data* calib) {
  int64_t var1 = (static_cast<int64_t>(temp_adc) >> 3) - (static_cast<int64_t>(calib->par_t1) << 1);
  int64_t var2 = (var1 * calib->par_t2) >> 11;
  int64_t var3 = ((var1 >> 1) * (var1 >> 1)) >> 12;
  var3 = (var3 * (static_cast<int64_t>(calib->par_t3) << 4)) >> 14;
  calib->t_fine = static_cast<int32_t>(var2 + var3);
  return static_cast<int16_t>(((calib->t_fine * 5) + 128) >> 8);
}

uint32_t bme680_calc_pressure(uint32_t pres_adc, const bme680_calib_data* calib) {
  // Zero at t_fine = 128000, which is 25 °C. The temperature terms then vanish: var2 ends as
  // par_p4 * 65536 and var1 as par_p1.
  int32_t var1 = (calib->t_fine >> 1) - 64000;
  int32_t var2 = ((((var1 >> 2) * (var1 >> 2)) >> 11) * static_cast<int32_t>(calib->par_p6)) >> 2;
  var2 = var2 + ((var1 * static_cast<int32_t>(calib->par_p5)) * 2);
  var2 = (var2 >> 2) + (static_cast<int32_t>(calib->par_p4) * 65536);
  var1 = (((((var1 >> 2) * (var1 >> 2)) >> 13) * (static_cast<int32_t>(calib->par_p3) * 32)) >> 3) +
         ((static_cast<int32_t>(calib->par_p2) * var1) >> 1);
  var1 = var1 >> 18;
  var1 = ((32768 + var1) * static_cast<int32_t>(calib->par_p1)) >> 15;
  if (var1 == 0) return 0;  // corrupt calibration: no division by zero
  // Unsigned: (1048576 - adc) * 3125 passes 2^31 for low pressures.
  uint32_t pu = static_cast<uint32_t>(1048576 - static_cast<int32_t>(pres_adc) - (var2 >> 12)) * 3125u;
  // Doubling before the division keeps more precision, but is done below 2^30 only, where the
  // doubled value still fits in 31 bits. Larger values are divided first.
  if (pu >= (1u << 30))
    pu = (pu / static_cast<uint32_t>(var1)) << 1;
  else
    pu = (pu << 1) / static_cast<uint32_t>(var1);
  int32_t p = static_cast<int32_t>(pu);
  var1 = (static_cast<int32_t>(calib->par_p9) * static_cast<int32_t>(((p >> 3) * (p >> 3)) >> 13)) >> 12;
  var2 = (static_cast<int32_t>(p >> 2) * static_cast<int32_t>(calib->par_p8)) >> 13;
  // 64 bits: the cube times par_p10 passes 2^31 above about 105 kPa.
  int64_t cube = static_cast<int64_t>(p >> 8) * (p >> 8) * (p >> 8);
  auto var3 = static_cast<int32_t>((cube * calib->par_p10) >> 17);
  // The corrections add up in sixteenths of a pascal, hence the shift by 4.
  p = p + ((var1 + var2 + var3 + (static_cast<int32_t>(calib->par_p7) * 128)) >> 4);
  return static_cast<uint32_t>(p);
}

// Needs t_fine from bme680_calc_temperature. With par_h1 = 800, par_h2 = 1000, the other
// coefficients 0 and a reading of 20000, var1 is 7200, var2 is 16000, var3 is 115200000 and h is
// 27465, or 27.465 %RH.
uint32_t bme680_calc_humidity(uint16_t hum_adc, const bme680_calib_data* calib) {
  int32_t temp_scaled = ((calib->t_fine * 5) + 128) >> 8;
  int32_t var1 = static_cast<int32_t>(hum_adc) - static_cast<int32_t>(calib->par_h1 * 16) -
                 (((temp_scaled * static_cast<int32_t>(calib->par_h3)) / 100) >> 1);
  int32_t var2 = (static_cast<int32_t>(calib->par_h2) *
                  (((temp_scaled * static_cast<int32_t>(calib->par_h4)) / 100) +
                   (((temp_scaled * ((temp_scaled * static_cast<int32_t>(calib->par_h5)) / 100)) >> 6) / 100) +
                   (1 << 14))) >> 10;
  int32_t var3 = var1 * var2;
  int32_t var4 = ((static_cast<int32_t>(calib->par_h6) << 7) + ((temp_scaled * static_cast<int32_t>(calib->par_h7)) / 100)) >> 4;
  int32_t var5 = ((var3 >> 14) * (var3 >> 14)) >> 10;
  int32_t var6 = (var4 * var5) >> 1;
  int32_t h = (((var3 + var6) >> 10) * 1000) >> 12;
  // The polynomial can leave the physical range, so the result is held between 0 and 100 %RH.
  if (h > 100000) h = 100000;
  if (h < 0) h = 0;
  return static_cast<uint32_t>(h);
}

// Each poll reads the whole field, so the new-data flag and the readings come from the same
// transfer. Without a new sample, data is left untouched and the positive warning is returned.
int8_t bme680_get_sensor_data(bme680_field_data* data, bme680_dev* dev) {
  int8_t rslt = check(dev);
  if (rslt != BME680_OK) return rslt;
  if (!data) return BME680_E_NULL_PTR;
  uint8_t buf[kLenField];
  for (int poll = 0; poll < kDataPolls; ++poll) {
    rslt = bme680_get_regs(kRegField0, buf, kLenField, dev);
    if (rslt != BME680_OK) return rslt;
    if (buf[0] & BME680_NEW_DATA_MSK) {
      // buf[i] holds register 0x1D + i.
      uint32_t adc_pres = (static_cast<uint32_t>(buf[2]) << 12) | (static_cast<uint32_t>(buf[3]) << 4) | (buf[4] >> 4);
      // A 20-bit reading, high byte first, with its last four bits in the top of the third byte:
      // 0x80, 0x12, 0x30 give 0x80123.
      uint32_t adc_temp = (static_cast<uint32_t>(buf[5]) << 12) | (static_cast<uint32_t>(buf[6]) << 4) | (buf[7] >> 4);
      uint16_t adc_hum = static_cast<uint16_t>((buf[8] << 8) | buf[9]);
      data->status = static_cast<uint8_t>((buf[0] & BME680_NEW_DATA_MSK) |
                                          (buf[14] & (BME680_GASM_VALID_MSK | BME680_HEAT_STAB_MSK)));
      data->gas_index = buf[0] & 0x0F;
      data->meas_index = buf[1];
      // Temperature comes first because it sets calib.t_fine, which the next two calls use.
      data->temperature = bme680_calc_temperature(adc_temp, &dev->calib);
      data->pressure = bme680_calc_pressure(adc_pres, &dev->calib);
      data->humidity = bme680_calc_humidity(adc_hum, &dev->calib);
      data->gas_resistance = 0;
      return BME680_OK;
    }
    dev->delay_ms(kPollPeriodMs);
  }
  return BME680_W_NO_NEW_DATA;
}
