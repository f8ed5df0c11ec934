// Clock tree: oscillators, PLL, system clock switch, bus dividers, kernel
// clock selections, the backup domain's LSE and RTC clock, and the clock
// gates, all through the RCC, FLASH and PWR registers. Every wait for a
// ready flag is bounded on the tick.
#include "hal_internal.h"

namespace {

constexpr uint32_t kHsiHz = 8000000;
constexpr uint32_t kHseHz = 8000000;  // the board's crystal

// Time-outs of the oscillator start-ups, after the data sheet's start-up times.
constexpr uint32_t kHseTimeoutMs = 100;
constexpr uint32_t kLseTimeoutMs = 5000;
constexpr uint32_t kHsiTimeoutMs = 2;
constexpr uint32_t kHsi14TimeoutMs = 2;
constexpr uint32_t kLsiTimeoutMs = 2;
constexpr uint32_t kPllTimeoutMs = 2;
constexpr uint32_t kClockSwitchTimeoutMs = 5000;
constexpr uint32_t kBackupAccessTimeoutMs = 100;

// Codes of the SWS field, which sits above SW in CFGR and uses the same numbering.
// HAL_RCC_ClockConfig depends on that match when it waits for a switch.
constexpr uint32_t kSwsHsi = 0, kSwsHse = 1, kSwsPll = 2;
constexpr uint32_t RCC_CSR_LSION = 1U << 0;
constexpr uint32_t RCC_CSR_LSIRDY = 1U << 1;
constexpr uint32_t RCC_BDCR_BDRST = 1U << 16;
constexpr uint32_t RCC_CR2_HSI14DIS = 1U << 2;

// HPRE and PPRE codes to shifts of the clock.
constexpr uint8_t kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Codes 0 to 3 leave the clock undivided. Code 5 gives a shift of 2, so 8 MHz becomes 2 MHz.
constexpr uint8_t kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Reads the source the hardware is running on (SWS), not the one last requested (SW); the two
// differ while a switch is in progress.
uint32_t system_clock_source() { return (READ_REG(RCC->CFGR) & RCC_CFGR_SWS) >> RCC_CFGR_SWS_Pos; }
bool pll_from_hse() { return (READ_REG(RCC->CFGR) & RCC_CFGR_PLLSRC_HSE) != 0; }

// Takes the register by reference so that each poll reads it afresh. Returns false if the bit has
// not reached the wanted level in time.
bool wait_bit(const HAL_REG& reg, uint32_t bit, bool set, uint32_t timeout_ms) {
  return hal_wait([&] { return ((READ_REG(reg) & bit) != 0) == set; }, timeout_ms);
}

// Backup-domain writes need DBP; set it for the caller when it is not.
bool backup_access() {
  // Once set, DBP is left on; callers here do not put it back. The PWR registers need their bus
  // clock, which is why callers hold a PowerClock first.
  if (READ_REG(PWR->CR) & PWR_CR_DBP) return true;
  PWR->CR = READ_REG(PWR->CR) | PWR_CR_DBP;
  return wait_bit(PWR->CR, PWR_CR_DBP, true, kBackupAccessTimeoutMs);
}

// The power controller's clock, on for as long as `on` lives.
struct PowerClock {
  // This initializer runs before the constructor body, so it records the state found on entry. The
  // destructor then stops the clock only if this object started it, and a PWREN set by the
  // firmware survives.
  bool was_off = (READ_REG(RCC->APB1ENR) & RCC_APB1ENR_PWREN) == 0;
  PowerClock() {
    if (was_off) RCC->APB1ENR = READ_REG(RCC->APB1ENR) | RCC_APB1ENR_PWREN;
  }
  ~PowerClock() {
    if (was_off) RCC->APB1ENR = READ_REG(RCC->APB1ENR) & ~RCC_APB1ENR_PWREN;
  }
};

// Starts, bypasses or stops the HSE, then waits for HSERDY to match. The HSE counts as in use when
// it is the system clock itself or feeds the PLL that is. In that case a request other than off
// returns HAL_OK without touching a register.
HAL_StatusTypeDef config_hse(uint32_t state) {
  bool in_use = system_clock_source() == kSwsHse || (system_clock_source() == kSwsPll && pll_from_hse());
  if (in_use) {
    // The HSE feeds the system clock: it can be neither stopped nor changed.
    return (READ_REG(RCC->CR) & RCC_CR_HSERDY) && state == RCC_HSE_OFF ? HAL_ERROR : HAL_OK;
  }
  uint32_t cr = READ_REG(RCC->CR);
  if (state == RCC_HSE_OFF) {
    RCC->CR = cr & ~(RCC_CR_HSEON | RCC_CR_HSEBYP);
  } else if (state == RCC_HSE_BYPASS) {
    // The bypass bit goes in by a write of its own ahead of HSEON, because the hardware accepts it
    // only while the oscillator is off.
    RCC->CR = cr | RCC_CR_HSEBYP;
    RCC->CR = READ_REG(RCC->CR) | RCC_CR_HSEON;
  } else {
    RCC->CR = cr & ~RCC_CR_HSEBYP;
    RCC->CR = READ_REG(RCC->CR) | RCC_CR_HSEON;
  }
  return wait_bit(RCC->CR, RCC_CR_HSERDY, state != RCC_HSE_OFF, kHseTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

void trim_hsi(uint32_t calibration) {
  // Calibration bits that do not fit the trim field are masked off, so they cannot spill into
  // neighbouring CR bits.
  RCC->CR = (READ_REG(RCC->CR) & ~RCC_CR_HSITRIM) | ((calibration << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM);
}

HAL_StatusTypeDef config_hsi(uint32_t state, uint32_t calibration) {
  // A PLL not fed by the HSE counts as fed by the HSI, the only other source handled here.
  bool in_use = system_clock_source() == kSwsHsi || (system_clock_source() == kSwsPll && !pll_from_hse());
  if (in_use) {
    // A running HSI that drives the system clock may be retrimmed but not turned off.
    if ((READ_REG(RCC->CR) & RCC_CR_HSIRDY) && state != RCC_HSI_ON) return HAL_ERROR;
    trim_hsi(calibration);
    return HAL_OK;
  }
  if (state == RCC_HSI_OFF) {
    RCC->CR = READ_REG(RCC->CR) & ~RCC_CR_HSION;
    return wait_bit(RCC->CR, RCC_CR_HSIRDY, false, kHsiTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
  }
  RCC->CR = READ_REG(RCC->CR) | RCC_CR_HSION;
  // The trim is applied only after the oscillator reports ready; a time-out returns with the old
  // trim still in the register.
  if (!wait_bit(RCC->CR, RCC_CR_HSIRDY, true, kHsiTimeoutMs)) return HAL_TIMEOUT;
  trim_hsi(calibration);
  return HAL_OK;
}

HAL_StatusTypeDef config_lsi(uint32_t state) {
  if (state == RCC_LSI_OFF) RCC->CSR = READ_REG(RCC->CSR) & ~RCC_CSR_LSION;
  else RCC->CSR = READ_REG(RCC->CSR) | RCC_CSR_LSION;
  // The same wait serves both directions: it expects LSIRDY high after a start and low after a
  // stop.
  return wait_bit(RCC->CSR, RCC_CSR_LSIRDY, state != RCC_LSI_OFF, kLsiTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef config_lse(uint32_t state) {
  // Must come before backup_access(), which reads and writes PWR->CR. Its destructor runs on each
  // return path, so the PWR clock stays on through the wait for the crystal and is then restored.
  PowerClock power;
  if (!backup_access()) return HAL_TIMEOUT;
  uint32_t bdcr = READ_REG(RCC->BDCR);
  if (state == RCC_LSE_OFF) {
    RCC->BDCR = bdcr & ~(RCC_BDCR_LSEON | RCC_BDCR_LSEBYP);
  } else if (state == RCC_LSE_BYPASS) {
    RCC->BDCR = bdcr | RCC_BDCR_LSEBYP;
    RCC->BDCR = READ_REG(RCC->BDCR) | RCC_BDCR_LSEON;
  } else {
    RCC->BDCR = bdcr & ~RCC_BDCR_LSEBYP;
    RCC->BDCR = READ_REG(RCC->BDCR) | RCC_BDCR_LSEON;
  }
  // A crystal that never starts holds the caller here for the full five seconds before
  // HAL_TIMEOUT.
  return wait_bit(RCC->BDCR, RCC_BDCR_LSERDY, state != RCC_LSE_OFF, kLseTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

HAL_StatusTypeDef config_hsi14(uint32_t state, uint32_t calibration) {
  if (state == RCC_HSI14_OFF) {
    RCC->CR2 = READ_REG(RCC->CR2) & ~RCC_CR2_HSI14ON;
    return wait_bit(RCC->CR2, RCC_CR2_HSI14RDY, false, kHsi14TimeoutMs) ? HAL_OK : HAL_TIMEOUT;
  }
  // Software keeps the HSI14 on; the ADC does not switch it.
  RCC->CR2 = READ_REG(RCC->CR2) | RCC_CR2_HSI14DIS;
  // HSI14DIS was set just before this, so the ADC has no hold on the oscillator by the time it
  // starts.
  RCC->CR2 = READ_REG(RCC->CR2) | RCC_CR2_HSI14ON;
  if (!wait_bit(RCC->CR2, RCC_CR2_HSI14RDY, true, kHsi14TimeoutMs)) return HAL_TIMEOUT;
  RCC->CR2 = (READ_REG(RCC->CR2) & ~RCC_CR2_HSI14TRIM) |
             ((calibration << RCC_CR2_HSI14TRIM_Pos) & RCC_CR2_HSI14TRIM);
  return HAL_OK;
}

// Off and on are both handled by stopping the PLL first. While the PLL is the system clock nothing
// is written: a request with matching source, multiplier and predivider succeeds, and anything
// else fails.
HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef& pll) {
  if (system_clock_source() == kSwsPll) {
    // The PLL drives the system clock: only the same settings are accepted.
    if (pll.PLLState == RCC_PLL_OFF) return HAL_ERROR;
    uint32_t cfgr = READ_REG(RCC->CFGR);
    // Each side is masked to its field, so unrelated bits in the request or the register do not
    // affect the comparison.
    bool same = (cfgr & RCC_CFGR_PLLSRC_HSE) == (pll.PLLSource & RCC_CFGR_PLLSRC_HSE) &&
                (cfgr & RCC_CFGR_PLLMUL) == (pll.PLLMUL & RCC_CFGR_PLLMUL) &&
                (READ_REG(RCC->CFGR2) & RCC_CFGR2_PREDIV) == (pll.PREDIV & RCC_CFGR2_PREDIV);
    return same ? HAL_OK : HAL_ERROR;
  }
  // Source, multiplier and predivider can be changed only with the PLL stopped, so it is switched
  // off and PLLRDY must drop before they are written.
  RCC->CR = READ_REG(RCC->CR) & ~RCC_CR_PLLON;
  if (!wait_bit(RCC->CR, RCC_CR_PLLRDY, false, kPllTimeoutMs)) return HAL_TIMEOUT;
  if (pll.PLLState != RCC_PLL_ON) return HAL_OK;
  RCC->CFGR2 = (READ_REG(RCC->CFGR2) & ~RCC_CFGR2_PREDIV) | (pll.PREDIV & RCC_CFGR2_PREDIV);
  RCC->CFGR = (READ_REG(RCC->CFGR) & ~(RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMUL)) |
              (pll.PLLSource & RCC_CFGR_PLLSRC_HSE) | (pll.PLLMUL & RCC_CFGR_PLLMUL);
  RCC->CR = READ_REG(RCC->CR) | RCC_CR_PLLON;
  // PLLRDY has to be up before HAL_RCC_ClockConfig will accept the PLL as system clock.
  return wait_bit(RCC->CR, RCC_CR_PLLRDY, true, kPllTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

void set_flash_latency(uint32_t latency) {
  FLASH->ACR = (READ_REG(FLASH->ACR) & ~FLASH_ACR_LATENCY) | (latency & FLASH_ACR_LATENCY);
}

// Enable register and bit of each gate, in the order of HAL_ClockGate.
enum Bus : uint8_t { kAhb, kApb2, kApb1, kBackup };
// One clock gate: the enable register it lives in and its bit there.
struct GateBit {
  Bus bus;
  uint32_t bit;
};
// Indexed directly by the gate number, so a new or moved HAL_ClockGate value needs the same change
// here, or another peripheral's clock gets switched.
constexpr GateBit kGates[] = {
    {kAhb, RCC_AHBENR_GPIOAEN},     {kAhb, RCC_AHBENR_GPIOBEN},      {kAhb, RCC_AHBENR_GPIOCEN},
    {kAhb, RCC_AHBENR_GPIODEN},     {kAhb, RCC_AHBENR_GPIOFEN},      {kAhb, RCC_AHBENR_DMAEN},
    {kApb2, RCC_APB2ENR_SYSCFGEN},  {kApb1, RCC_APB1ENR_PWREN},      {kApb2, RCC_APB2ENR_ADCEN},
    {kApb2, RCC_APB2ENR_TIM1EN},    {kApb1, RCC_APB1ENR_TIM6EN},     {kApb1, RCC_APB1ENR_TIM7EN},
    {kApb1, RCC_APB1ENR_TIM14EN},   {kApb2, RCC_APB2ENR_USART1EN},   {kApb1, RCC_APB1ENR_USART2EN},
    {kApb1, RCC_APB1ENR_I2C1EN},    {kApb1, RCC_APB1ENR_I2C2EN},     {kApb2, RCC_APB2ENR_SPI1EN},
    {kApb1, RCC_APB1ENR_SPI2EN},    {kBackup, RCC_BDCR_RTCEN},
};
// Catches a missing or extra entry, but not two entries in the wrong order.
static_assert(sizeof(kGates) / sizeof(kGates[0]) == HAL_CLK_RTC + 1, "one enable bit per clock gate");

// Returns a reference, so the caller reads and writes the register itself. The backup case leaves
// the switch and shares the final return, which gives every path a value.
HAL_REG& enable_register(Bus bus) {
  switch (bus) {
    case kAhb: return RCC->AHBENR;
    case kApb2: return RCC->APB2ENR;
    case kApb1: return RCC->APB1ENR;
    case kBackup: break;
  }
  return RCC->BDCR;
}

}  // namespace

extern "C" {

// Applies the selected oscillators in turn and stops at the first failure; steps already done stay
// in force. The PLL comes last because its source must be running, so one call can start the HSE
// and then the PLL fed by it.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* osc) {
  if (!osc) return HAL_ERROR;
  HAL_StatusTypeDef st = HAL_OK;
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSE) && (st = config_hse(osc->HSEState)) != HAL_OK) return st;
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSI) &&
      (st = config_hsi(osc->HSIState, osc->HSICalibrationValue)) != HAL_OK)
    return st;
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSI) && (st = config_lsi(osc->LSIState)) != HAL_OK) return st;
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_LSE) && (st = config_lse(osc->LSEState)) != HAL_OK) return st;
  if ((osc->OscillatorType & RCC_OSCILLATORTYPE_HSI14) &&
      (st = config_hsi14(osc->HSI14State, osc->HSI14CalibrationValue)) != HAL_OK)
    return st;
  if (osc->PLL.PLLState != RCC_PLL_NONE) return config_pll(osc->PLL);
  return HAL_OK;
}

// Changes dividers and system clock in an order that keeps flash and buses within their limits at
// each step, then rebuilds the tick. Only the parts named in ClockType are touched, but the
// latency, SystemCoreClock and the tick are handled on every successful call.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* clk, uint32_t FLatency) {
  if (!clk || FLatency > FLASH_LATENCY_1) return HAL_ERROR;
  // More wait states before a faster clock, fewer only after a slower one.
  if (FLatency > (READ_REG(FLASH->ACR) & FLASH_ACR_LATENCY)) {
    set_flash_latency(FLatency);
    // Reading the latency back confirms that the flash has taken it before the clock is raised.
    if ((READ_REG(FLASH->ACR) & FLASH_ACR_LATENCY) != FLatency) return HAL_ERROR;
  }
  if (clk->ClockType & RCC_CLOCKTYPE_HCLK) {
    // The slowest APB clock while the AHB divider changes.
    if (clk->ClockType & RCC_CLOCKTYPE_PCLK1) RCC->CFGR = READ_REG(RCC->CFGR) | RCC_CFGR_PPRE;
    // The AHB divider is set before the source switch, so a faster source arrives already divided.
    RCC->CFGR = (READ_REG(RCC->CFGR) & ~RCC_CFGR_HPRE) | (clk->AHBCLKDivider & RCC_CFGR_HPRE);
  }
  if (clk->ClockType & RCC_CLOCKTYPE_SYSCLK) {
    uint32_t source = clk->SYSCLKSource & RCC_CFGR_SW;
    uint32_t cr = READ_REG(RCC->CR);
    // Switching to a source that is not running is refused, and so is a source code other than
    // these three.
    bool ready = source == RCC_SYSCLKSOURCE_HSE ? (cr & RCC_CR_HSERDY) != 0
               : source == RCC_SYSCLKSOURCE_PLLCLK ? (cr & RCC_CR_PLLRDY) != 0
               : source == RCC_SYSCLKSOURCE_HSI ? (cr & RCC_CR_HSIRDY) != 0 : false;
    if (!ready) return HAL_ERROR;
    RCC->CFGR = (READ_REG(RCC->CFGR) & ~RCC_CFGR_SW) | source;
    // Asking for the switch is not enough: SWS shows when it has happened. The flash latency may
    // be lowered only after that.
    if (!hal_wait([source] { return system_clock_source() == source; }, kClockSwitchTimeoutMs)) return HAL_TIMEOUT;
  }
  // Going from 48 MHz with one wait state to 8 MHz with none, the reduction happens here, once the
  // slower clock is in place.
  if (FLatency < (READ_REG(FLASH->ACR) & FLASH_ACR_LATENCY)) {
    set_flash_latency(FLatency);
    if ((READ_REG(FLASH->ACR) & FLASH_ACR_LATENCY) != FLatency) return HAL_ERROR;
  }
  if (clk->ClockType & RCC_CLOCKTYPE_PCLK1)
    RCC->CFGR = (READ_REG(RCC->CFGR) & ~RCC_CFGR_PPRE) | (clk->APB1CLKDivider & RCC_CFGR_PPRE);
  // Must precede HAL_InitTick, which derives the SysTick reload from it: 48 MHz gives 48000 cycles
  // per millisecond, so a reload of 47999. Passing the stored priority keeps the one the firmware
  // chose.
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  return HAL_InitTick(hal_tick_priority());
}

// Routes kernel clocks to the RTC, USART1 and I2C1, each only if selected. The RTC comes first,
// and a time-out there leaves the other two unchanged.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* p) {
  if (!p) return HAL_ERROR;
  if (p->PeriphClockSelection & RCC_PERIPHCLK_RTC) {
    PowerClock power;
    if (!backup_access()) return HAL_TIMEOUT;
    // Zero in this field means no RTC clock has been chosen yet, so a first choice skips the reset
    // below and is simply written.
    uint32_t want = p->RTCClockSelection & RCC_BDCR_RTCSEL;
    uint32_t bdcr = READ_REG(RCC->BDCR);
    uint32_t have = bdcr & RCC_BDCR_RTCSEL;
    if (have != 0 && have != want) {
      // The RTC clock is chosen once per backup domain: changing it takes a
      // backup-domain reset, which stops the LSE until it starts again.
      RCC->BDCR = READ_REG(RCC->BDCR) | RCC_BDCR_BDRST;
      // BDRST stays set until software clears it, and the domain cannot be configured while it is
      // held in reset.
      RCC->BDCR = READ_REG(RCC->BDCR) & ~RCC_BDCR_BDRST;
      // The reset wiped BDCR, so the saved value brings back the LSE enable, its drive and the RTC
      // gate. The source field is left empty for the write further down.
      RCC->BDCR = bdcr & ~RCC_BDCR_RTCSEL;
      // Waits only if the LSE was on before, since otherwise LSERDY would never rise.
      if ((bdcr & RCC_BDCR_LSEON) && !wait_bit(RCC->BDCR, RCC_BDCR_LSERDY, true, kLseTimeoutMs)) return HAL_TIMEOUT;
    }
    if (have != want) RCC->BDCR = (READ_REG(RCC->BDCR) & ~RCC_BDCR_RTCSEL) | want;
  }
  if (p->PeriphClockSelection & RCC_PERIPHCLK_USART1)
    RCC->CFGR3 = (READ_REG(RCC->CFGR3) & ~RCC_CFGR3_USART1SW) | (p->Usart1ClockSelection & RCC_CFGR3_USART1SW);
  if (p->PeriphClockSelection & RCC_PERIPHCLK_I2C1)
    RCC->CFGR3 = (READ_REG(RCC->CFGR3) & ~RCC_CFGR3_I2C1SW) | (p->I2c1ClockSelection & RCC_CFGR3_I2C1SW);
  return HAL_OK;
}

// Works the frequency out from the registers, so it follows the clock actually in use rather than
// the cached SystemCoreClock.
uint32_t HAL_RCC_GetSysClockFreq(void) {
  switch (system_clock_source()) {
    case kSwsHse: return kHseHz;
    case kSwsPll: {
      uint32_t cfgr = READ_REG(RCC->CFGR);
      // The multiplier code starts at 2: code 4 means times 6, which makes 48 MHz from an
      // undivided 8 MHz HSE. The top code would give 17 and is capped at 16.
      uint32_t mul = ((cfgr & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2U;
      if (mul > 16U) mul = 16U;
      // PREDIV holds the divider minus one. The division comes first and drops the remainder:
      // divided by 3, the HSE counts as 2666666 Hz before multiplying.
      if (cfgr & RCC_CFGR_PLLSRC_HSE) return kHseHz / ((READ_REG(RCC->CFGR2) & RCC_CFGR2_PREDIV) + 1U) * mul;
      // The HSI reaches the PLL halved, so 4 MHz times 12 gives 48 MHz.
      return kHsiHz / 2U * mul;
    }
    default: return kHsiHz;
  }
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
  // The HPRE code picks the shift: code 8 shifts by 1, turning 48 MHz into 24 MHz. Codes 0 to 7
  // leave the clock as it is.
  return HAL_RCC_GetSysClockFreq() >> kAhbShift[(READ_REG(RCC->CFGR) & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  // Builds on HCLK, so both dividers count: 48 MHz with AHB by 2 and APB by 4 gives 6 MHz.
  return HAL_RCC_GetHCLKFreq() >> kApbShift[(READ_REG(RCC->CFGR) & RCC_CFGR_PPRE) >> RCC_CFGR_PPRE_Pos];
}

// Any nonzero value opens the gate and zero closes it; a gate number past the table is ignored.
// The RTC gate lives in BDCR, so backup access must already be enabled for that write to take
// effect.
void HAL_RCC_SetClockGate(HAL_ClockGate gate, uint32_t on) {
  if (static_cast<uint32_t>(gate) > HAL_CLK_RTC) return;
  const GateBit& g = kGates[gate];
  HAL_REG& reg = enable_register(g.bus);
  reg = on ? (READ_REG(reg) | g.bit) : (READ_REG(reg) & ~g.bit);
  (void)READ_REG(reg);  // the clock is running once the write has landed
}

void HAL_RCC_LSEDriveConfig(uint32_t drive) {
  // The drive bits are in the backup domain as well, so HAL_PWR_EnableBkUpAccess has to come
  // first; this function does not open access itself.
  RCC->BDCR = (READ_REG(RCC->BDCR) & ~RCC_BDCR_LSEDRV) | (drive & RCC_BDCR_LSEDRV);
}

}  // extern "C"
