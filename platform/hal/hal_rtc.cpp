// Real-time clock: calendar in BCD, alarm A with its interrupt on EXTI
// line 17. Every change opens the write protection with the key sequence,
// enters initialisation mode where the registers demand it and closes the
// protection again; reads wait for the shadow registers to be in step.
#include "hal_internal.h"

namespace {

// Calendar setters check their input and pack it into one register word before touching the
// hardware, then hand a lambda to in_init_mode, which wraps it in the unlock, init and lock steps
// and records the outcome in State. HAL_RTC_Init has to come first: the setters refuse a handle in
// the reset state, though one left in the error state may try again. The alarm takes its own path
// without initialisation mode, so the calendar keeps counting, and ends in
// HAL_RTC_AlarmIRQHandler, which calls the callback. The getters read the registers directly and
// leave State alone.
constexpr uint32_t kTimeoutMs = 1000;
constexpr uint32_t kStateReset = 0, kStateReady = 1, kStateBusy = 2, kStateError = 4;
constexpr uint32_t kIsrInitMask = 0xFFFFFFFFU;  // INIT with no flag cleared
constexpr uint32_t kIsrFlagsMask = 0x0001FFFFU;
constexpr uint32_t kCrStoreBits = RTC_CR_BKP | (1U << 16) | (1U << 17);  // BKP, ADD1H, SUB1H
// Bit 22 holds PM in both the time and the alarm register, so one mask serves both.
constexpr uint32_t kTimeFormatPm = 1U << 22;

// Tens go to the high nibble and units to the low one: 59 becomes 0x59, and from_bcd turns 0x59
// back into 5 * 10 + 9.
uint8_t to_bcd(uint8_t v) { return static_cast<uint8_t>(((v / 10U) << 4) | (v % 10U)); }
uint8_t from_bcd(uint8_t v) { return static_cast<uint8_t>((v >> 4) * 10U + (v & 0x0FU)); }

void unlock(RTC_TypeDef* rtc) {
  // The two keys must arrive in this order; any other value written to WPR closes the protection
  // again, which is how lock works.
  rtc->WPR = RTC_WPR_KEY1;
  rtc->WPR = RTC_WPR_KEY2;
}
void lock(RTC_TypeDef* rtc) { rtc->WPR = RTC_WPR_LOCK; }

bool enter_init(RTC_TypeDef* rtc) {
  if (READ_REG(rtc->ISR) & RTC_ISR_INITF) return true;
  // The flags are cleared by writing 0, so all ones requests INIT and leaves them as they are.
  rtc->ISR = kIsrInitMask;
  return hal_wait([rtc] { return (READ_REG(rtc->ISR) & RTC_ISR_INITF) != 0; }, kTimeoutMs);
}

// Clears only the flags in `flags`: the others are written as 1, INIT as it stands.
void clear_isr_flags(RTC_TypeDef* rtc, uint32_t flags) {
  // For RSF (bit 5) with INIT (bit 7) off this writes 0x1FF5F: zeros at RSF and INIT, ones
  // elsewhere. INIT is copied from the register so that clearing a flag neither enters nor leaves
  // initialisation mode.
  rtc->ISR = ((~(flags | RTC_ISR_INIT)) & kIsrFlagsMask) | (READ_REG(rtc->ISR) & RTC_ISR_INIT);
}

bool wait_for_synchro(RTC_TypeDef* rtc) {
  // RSF is dropped first so that the wait sees a fresh copy into the shadow registers, not one
  // made before the change.
  clear_isr_flags(rtc, RTC_ISR_RSF);
  return hal_wait([rtc] { return (READ_REG(rtc->ISR) & RTC_ISR_RSF) != 0; }, kTimeoutMs);
}

bool exit_init(RTC_TypeDef* rtc) {
  rtc->ISR = READ_REG(rtc->ISR) & ~RTC_ISR_INIT;
  return wait_for_synchro(rtc);
}

// Runs `write` inside initialisation mode with the protection open.
template <class Write>
HAL_StatusTypeDef in_init_mode(RTC_HandleTypeDef* h, Write write) {
  // On a failed entry `write` is not run. If only the final synchronisation times out, the new
  // values have already been written although HAL_TIMEOUT is returned.
  h->State = kStateBusy;
  unlock(h->Instance);
  if (!enter_init(h->Instance)) {
    lock(h->Instance);
    h->State = kStateError;
    return HAL_TIMEOUT;
  }
  write(h->Instance);
  // This must come before lock, since INIT and RSF can only be written while the protection is
  // open.
  bool synced = exit_init(h->Instance);
  lock(h->Instance);
  h->State = synced ? kStateReady : kStateError;
  return synced ? HAL_OK : HAL_TIMEOUT;
}

// Both nibbles must be decimal digits before the value is compared: 0x1A fails on its low nibble,
// while 0x24 is proper BCD but fails as an hour because 24 > 23.
bool valid_bcd(uint8_t v, uint8_t max) { return (v & 0x0FU) <= 9U && (v >> 4) <= 9U && from_bcd(v) <= max; }

}  // namespace

extern "C" {

// Weak defaults that a firmware definition of the same name replaces at link time.
__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef* hrtc) { (void)hrtc; }
__attribute__((weak)) void HAL_RTC_MspDeInit(RTC_HandleTypeDef* hrtc) { (void)hrtc; }
__attribute__((weak)) void HAL_RTC_AlarmAEventCallback(RTC_HandleTypeDef* hrtc) { (void)hrtc; }

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* h) {
  if (!h || h->Instance != RTC || h->Init.AsynchPrediv > 0x7FU || h->Init.SynchPrediv > RTC_PRER_PREDIV_S)
    return HAL_ERROR;
  // Runs only from the reset state: a later HAL_RTC_Init, even one after a time-out, does not
  // repeat it.
  if (h->State == kStateReset) HAL_RTC_MspInit(h);
  return in_init_mode(h, [h](RTC_TypeDef* rtc) {
    rtc->CR = (READ_REG(rtc->CR) & ~(RTC_CR_FMT | RTC_CR_OSEL | RTC_CR_POL)) |
              ((h->Init.HourFormat | h->Init.OutPut | h->Init.OutPutPolarity) & (RTC_CR_FMT | RTC_CR_OSEL | RTC_CR_POL));
    // Two writes, as the prescaler register asks: synchronous, then asynchronous.
    rtc->PRER = h->Init.SynchPrediv;
    // The calendar ticks at clock / ((AsynchPrediv + 1) * (SynchPrediv + 1)): 32768 Hz with 127
    // and 255 gives 128 * 256, so 1 Hz.
    rtc->PRER = READ_REG(rtc->PRER) | (h->Init.AsynchPrediv << RTC_PRER_PREDIV_A_Pos);
    rtc->TAFCR = (READ_REG(rtc->TAFCR) & ~RTC_TAFCR_ALARMOUTTYPE) | (h->Init.OutPutType & RTC_TAFCR_ALARMOUTTYPE);
  });
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* h, RTC_TimeTypeDef* t, uint32_t format) {
  if (!h || !t || h->State == kStateReset) return HAL_ERROR;
  uint8_t hours = format == RTC_FORMAT_BIN ? to_bcd(t->Hours) : t->Hours;
  uint8_t minutes = format == RTC_FORMAT_BIN ? to_bcd(t->Minutes) : t->Minutes;
  uint8_t seconds = format == RTC_FORMAT_BIN ? to_bcd(t->Seconds) : t->Seconds;
  if (!valid_bcd(hours, 23) || !valid_bcd(minutes, 59) || !valid_bcd(seconds, 59)) return HAL_ERROR;
  // 13:45:07 packs to 0x134507. A TimeFormat of 0x40 shifted by 16 lands on bit 22, the PM bit.
  uint32_t tr = ((uint32_t(hours) << RTC_TR_HU_Pos) | (uint32_t(minutes) << RTC_TR_MNU_Pos) |
                 (uint32_t(seconds) << RTC_TR_SU_Pos) | (uint32_t(t->TimeFormat) << 16 & kTimeFormatPm)) &
                RTC_TR_RESERVED_MASK;
  uint32_t store = (t->DayLightSaving | t->StoreOperation) & kCrStoreBits;
  return in_init_mode(h, [tr, store](RTC_TypeDef* rtc) {
    rtc->TR = tr;
    // Only BKP needs clearing first: ADD1H and SUB1H are write-only and read as 0.
    rtc->CR = (READ_REG(rtc->CR) & ~RTC_CR_BKP) | store;
  });
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* h, RTC_DateTypeDef* d, uint32_t format) {
  if (!h || !d || h->State == kStateReset) return HAL_ERROR;
  uint8_t year = format == RTC_FORMAT_BIN ? to_bcd(d->Year) : d->Year;
  uint8_t month = format == RTC_FORMAT_BIN ? to_bcd(d->Month) : d->Month;
  uint8_t date = format == RTC_FORMAT_BIN ? to_bcd(d->Date) : d->Date;
  // Month and day start at 1, so zero is refused separately from the upper limit. The weekday is a
  // single digit, the same in both formats, and is not converted.
  if (!valid_bcd(year, 99) || !valid_bcd(month, 12) || from_bcd(month) < 1 || !valid_bcd(date, 31) ||
      from_bcd(date) < 1 || d->WeekDay < RTC_WEEKDAY_MONDAY || d->WeekDay > RTC_WEEKDAY_SUNDAY)
    return HAL_ERROR;
  // Friday the 15th of March in year 24 packs to 0x24A315; the weekday 5 shares the middle byte
  // with the month.
  uint32_t dr = ((uint32_t(year) << RTC_DR_YU_Pos) | (uint32_t(d->WeekDay) << RTC_DR_WDU_Pos) |
                 (uint32_t(month) << RTC_DR_MU_Pos) | (uint32_t(date) << RTC_DR_DU_Pos)) &
                RTC_DR_RESERVED_MASK;
  return in_init_mode(h, [dr](RTC_TypeDef* rtc) { rtc->DR = dr; });
}

HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef* h, RTC_TimeTypeDef* t, uint32_t format) {
  if (!h || !t) return HAL_ERROR;
  RTC_TypeDef* rtc = h->Instance;
  // Reading SSR (then TR) holds the date shadow until DR is read.
  t->SubSeconds = READ_REG(rtc->SSR);
  // SubSeconds counts down from this value, so the fraction is (SecondFraction - SubSeconds) /
  // (SecondFraction + 1): 255 and 63 give 192 / 256, or 0.75 s.
  t->SecondFraction = READ_REG(rtc->PRER) & RTC_PRER_PREDIV_S;
  // Follow this with HAL_RTC_GetDate even if the date is not wanted, or the date shadow stays
  // frozen.
  uint32_t tr = READ_REG(rtc->TR) & RTC_TR_RESERVED_MASK;
  t->Hours = static_cast<uint8_t>((tr >> RTC_TR_HU_Pos) & 0x3FU);
  t->Minutes = static_cast<uint8_t>((tr >> RTC_TR_MNU_Pos) & 0x7FU);
  t->Seconds = static_cast<uint8_t>((tr >> RTC_TR_SU_Pos) & 0x7FU);
  t->TimeFormat = static_cast<uint8_t>((tr & kTimeFormatPm) >> 16);
  if (format == RTC_FORMAT_BIN) {
    t->Hours = from_bcd(t->Hours);
    t->Minutes = from_bcd(t->Minutes);
    t->Seconds = from_bcd(t->Seconds);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef* h, RTC_DateTypeDef* d, uint32_t format) {
  if (!h || !d) return HAL_ERROR;
  // This read releases the shadow registers held by HAL_RTC_GetTime, so call it second to get a
  // date that belongs to that time.
  uint32_t dr = READ_REG(h->Instance->DR) & RTC_DR_RESERVED_MASK;
  d->Year = static_cast<uint8_t>((dr >> RTC_DR_YU_Pos) & 0xFFU);
  d->WeekDay = static_cast<uint8_t>((dr >> RTC_DR_WDU_Pos) & 0x7U);
  d->Month = static_cast<uint8_t>((dr >> RTC_DR_MU_Pos) & 0x1FU);
  d->Date = static_cast<uint8_t>((dr >> RTC_DR_DU_Pos) & 0x3FU);
  if (format == RTC_FORMAT_BIN) {
    d->Year = from_bcd(d->Year);
    d->Month = from_bcd(d->Month);
    d->Date = from_bcd(d->Date);
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetAlarm_IT(RTC_HandleTypeDef* h, RTC_AlarmTypeDef* a, uint32_t format) {
  if (!h || !a || h->State == kStateReset || a->Alarm != RTC_ALARM_A) return HAL_ERROR;
  auto bcd = [format](uint8_t v) { return format == RTC_FORMAT_BIN ? to_bcd(v) : v; };
  uint8_t hours = bcd(a->AlarmTime.Hours), minutes = bcd(a->AlarmTime.Minutes);
  // AlarmDateWeekDay is a day of the month or a weekday, as AlarmDateWeekDaySel chooses; both go
  // through the same conversion and limit.
  uint8_t seconds = bcd(a->AlarmTime.Seconds), day = bcd(a->AlarmDateWeekDay);
  if (!valid_bcd(hours, 23) || !valid_bcd(minutes, 59) || !valid_bcd(seconds, 59) || !valid_bcd(day, 31))
    return HAL_ERROR;
  // Hours, minutes and seconds sit at the same positions as in the time register, hence the RTC_TR
  // shifts.
  uint32_t alrmar = (uint32_t(day) << RTC_ALRMAR_DU_Pos) | (uint32_t(hours) << RTC_TR_HU_Pos) |
                    (uint32_t(minutes) << RTC_TR_MNU_Pos) | (uint32_t(seconds) << RTC_TR_SU_Pos) |
                    (uint32_t(a->AlarmTime.TimeFormat) << 16 & kTimeFormatPm) | a->AlarmDateWeekDaySel |
                    a->AlarmMask;
  uint32_t subseconds = a->AlarmTime.SubSeconds | a->AlarmSubSecondMask;
  RTC_TypeDef* rtc = h->Instance;
  h->State = kStateBusy;
  unlock(rtc);
  // The alarm registers take a write only while the alarm is off and ALRAWF says so.
  rtc->CR = READ_REG(rtc->CR) & ~RTC_CR_ALRAE;
  // A flag left from an earlier match would otherwise raise the interrupt as soon as ALRAIE is
  // set.
  clear_isr_flags(rtc, RTC_ISR_ALRAF);
  // On a time-out the alarm stays off, because ALRAE was cleared above.
  if (!hal_wait([rtc] { return (READ_REG(rtc->ISR) & RTC_ISR_ALRAWF) != 0; }, kTimeoutMs)) {
    lock(rtc);
    h->State = kStateError;
    return HAL_TIMEOUT;
  }
  rtc->ALRMAR = alrmar;
  rtc->ALRMASSR = subseconds;
  rtc->CR = READ_REG(rtc->CR) | RTC_CR_ALRAE;
  rtc->CR = READ_REG(rtc->CR) | RTC_CR_ALRAIE;
  // The alarm reaches the interrupt controller through this EXTI line, so ALRAIE alone is not
  // enough: the line must be unmasked and its rising edge selected.
  EXTI->IMR = READ_REG(EXTI->IMR) | RTC_EXTI_LINE_ALARM;
  EXTI->RTSR = READ_REG(EXTI->RTSR) | RTC_EXTI_LINE_ALARM;
  lock(rtc);
  h->State = kStateReady;
  return HAL_OK;
}

void HAL_RTC_AlarmIRQHandler(RTC_HandleTypeDef* h) {
  RTC_TypeDef* rtc = h->Instance;
  // The flag is also set on a match with the interrupt disabled, so both bits are checked.
  if ((READ_REG(rtc->CR) & RTC_CR_ALRAIE) && (READ_REG(rtc->ISR) & RTC_ISR_ALRAF)) {
    HAL_RTC_AlarmAEventCallback(h);
    // No unlock is needed here: the alarm flag is outside the write protection.
    clear_isr_flags(rtc, RTC_ISR_ALRAF);
  }
  // Pending bits clear by writing 1, so a plain store touches this line alone. It is done even
  // without an alarm, or the interrupt would fire again at once.
  EXTI->PR = RTC_EXTI_LINE_ALARM;
  h->State = kStateReady;
}

}  // extern "C"
