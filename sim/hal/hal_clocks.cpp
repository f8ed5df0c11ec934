// ADC, real-time clock and timers.
#include "backend.h"

using sim::M;

namespace {
int from_bcd(uint8_t v) { return (v >> 4) * 10 + (v & 0xF); }
uint8_t to_bcd(int v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
constexpr uint32_t kRtcInitTimeoutMs = 1000;
constexpr int kRtcAlarmExtiLine = 17;
}  // namespace

extern "C" {

__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_ADC_MspDeInit(ADC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_RTC_MspInit(RTC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_RTC_MspDeInit(RTC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_RTC_AlarmAEventCallback(RTC_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_Base_MspDeInit(TIM_HandleTypeDef*) {}
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*) {}

/* ---- ADC ------------------------------------------------------------------- */

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance) return HAL_ERROR;
  if (h->State == 0) HAL_ADC_MspInit(h);
  if (!M().rcc.gate(sim::Gate::Adc1)) return HAL_ERROR;
  if (!M().rcc.hsi14_on && h->Init.ClockPrescaler == ADC_CLOCK_ASYNC_DIV1) return HAL_ERROR;
  h->State = 1;
  h->ErrorCode = 0;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* h, ADC_ChannelConfTypeDef* c) {
  sim::hal_call();
  return h && c && h->State ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->State) return HAL_ERROR;
  M().adc.start();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef* h) {
  sim::hal_call();
  if (!h) return HAL_ERROR;
  M().adc.stop();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* h, uint32_t timeout) {
  sim::hal_call();
  if (!h || !h->State) return HAL_ERROR;
  auto& adc = M().adc;
  sim::Nanos now = M().now();
  sim::Nanos limit = now + static_cast<sim::Nanos>(timeout) * sim::kMs;
  if (adc.done_at() > limit) {
    M().stall(limit - now);
    return HAL_TIMEOUT;
  }
  if (adc.done_at() > now) M().stall(adc.done_at() - now);
  return HAL_OK;
}

uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* h) { return READ_REG(h->Instance->DR); }

/* ---- RTC ------------------------------------------------------------------- */

HAL_StatusTypeDef HAL_RTC_Init(RTC_HandleTypeDef* h) {
  sim::hal_call();
  if (!h) return HAL_ERROR;
  if (h->State == 0) HAL_RTC_MspInit(h);
  // Entering initialisation mode needs write access and a running RTC clock.
  if (!M().rcc.backup_access || !M().rcc.rtc_running()) {
    M().stall(kRtcInitTimeoutMs * sim::kMs);
    h->State = 4;
    return HAL_TIMEOUT;
  }
  M().rtc.clock_changed();
  h->State = 1;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetTime(RTC_HandleTypeDef* h, RTC_TimeTypeDef* t, uint32_t format) {
  sim::hal_call();
  if (!h || !t || h->State != 1) return HAL_ERROR;
  if (format == RTC_FORMAT_BCD) M().rtc.set_time(from_bcd(t->Hours), from_bcd(t->Minutes), from_bcd(t->Seconds));
  else M().rtc.set_time(t->Hours, t->Minutes, t->Seconds);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetDate(RTC_HandleTypeDef* h, RTC_DateTypeDef* d, uint32_t format) {
  sim::hal_call();
  if (!h || !d || h->State != 1) return HAL_ERROR;
  if (format == RTC_FORMAT_BCD)
    M().rtc.set_date(2000 + from_bcd(d->Year), from_bcd(d->Month), from_bcd(d->Date), d->WeekDay);
  else M().rtc.set_date(2000 + d->Year, d->Month, d->Date, d->WeekDay);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetTime(RTC_HandleTypeDef* h, RTC_TimeTypeDef* t, uint32_t format) {
  sim::hal_call();
  if (!h || !t) return HAL_ERROR;
  uint32_t tr = READ_REG(h->Instance->TR);
  t->Hours = static_cast<uint8_t>((tr >> 16) & 0x3F);
  t->Minutes = static_cast<uint8_t>((tr >> 8) & 0x7F);
  t->Seconds = static_cast<uint8_t>(tr & 0x7F);
  t->TimeFormat = 0;
  t->SubSeconds = 0;
  t->SecondFraction = 255;
  if (format == RTC_FORMAT_BIN) {
    t->Hours = static_cast<uint8_t>(from_bcd(t->Hours));
    t->Minutes = static_cast<uint8_t>(from_bcd(t->Minutes));
    t->Seconds = static_cast<uint8_t>(from_bcd(t->Seconds));
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_GetDate(RTC_HandleTypeDef* h, RTC_DateTypeDef* d, uint32_t format) {
  sim::hal_call();
  if (!h || !d) return HAL_ERROR;
  uint32_t dr = READ_REG(h->Instance->DR);
  d->Year = static_cast<uint8_t>((dr >> 16) & 0xFF);
  d->WeekDay = static_cast<uint8_t>((dr >> 13) & 0x7);
  d->Month = static_cast<uint8_t>((dr >> 8) & 0x1F);
  d->Date = static_cast<uint8_t>(dr & 0x3F);
  if (format == RTC_FORMAT_BIN) {
    d->Year = static_cast<uint8_t>(from_bcd(d->Year));
    d->Month = static_cast<uint8_t>(from_bcd(d->Month));
    d->Date = static_cast<uint8_t>(from_bcd(d->Date));
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RTC_SetAlarm_IT(RTC_HandleTypeDef* h, RTC_AlarmTypeDef* a, uint32_t format) {
  sim::hal_call();
  if (!h || !a || h->State != 1) return HAL_ERROR;
  auto bcd = [format](uint8_t v) { return format == RTC_FORMAT_BCD ? v : to_bcd(v); };
  uint32_t alrmar = (uint32_t(bcd(a->AlarmTime.Hours)) << 16) | (uint32_t(bcd(a->AlarmTime.Minutes)) << 8) |
                    bcd(a->AlarmTime.Seconds) | (uint32_t(bcd(a->AlarmDateWeekDay)) << 24) |
                    a->AlarmDateWeekDaySel | a->AlarmMask;
  M().rtc.set_alarm_a(alrmar, true);
  uint32_t line = 1u << kRtcAlarmExtiLine;
  EXTI->IMR = READ_REG(EXTI->IMR) | line;
  EXTI->RTSR = READ_REG(EXTI->RTSR) | line;
  return HAL_OK;
}

void HAL_RTC_AlarmIRQHandler(RTC_HandleTypeDef* h) {
  sim::hal_call();
  if (M().rtc.alarm_flag()) {
    HAL_RTC_AlarmAEventCallback(h);
    M().rtc.clear_alarm_flag();
  }
  EXTI->PR = 1u << kRtcAlarmExtiLine;
}

/* ---- Timers ------------------------------------------------------------------ */

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance) return HAL_ERROR;
  if (h->State == HAL_TIM_STATE_RESET) HAL_TIM_Base_MspInit(h);
  TIM_TypeDef* t = h->Instance;
  t->CR1 = (READ_REG(t->CR1) & ~(TIM_CR1_ARPE | (3u << 8))) | h->Init.AutoReloadPreload | h->Init.ClockDivision;
  t->ARR = h->Init.Period;
  t->PSC = h->Init.Prescaler;
  t->EGR = TIM_EGR_UG;  // load the prescaler now
  t->SR = ~TIM_SR_UIF;  // that load is not a period
  h->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_DeInit(TIM_HandleTypeDef* h) {
  sim::hal_call();
  if (!h) return HAL_ERROR;
  h->Instance->CR1 = 0;
  HAL_TIM_Base_MspDeInit(h);
  h->State = HAL_TIM_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || h->State != HAL_TIM_STATE_READY) return HAL_ERROR;
  h->Instance->DIER = READ_REG(h->Instance->DIER) | TIM_DIER_UIE;
  h->Instance->CR1 = READ_REG(h->Instance->CR1) | TIM_CR1_CEN;
  h->State = HAL_TIM_STATE_BUSY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* h) {
  sim::hal_call();
  if (!h) return HAL_ERROR;
  h->Instance->DIER = READ_REG(h->Instance->DIER) & ~TIM_DIER_UIE;
  h->Instance->CR1 = READ_REG(h->Instance->CR1) & ~TIM_CR1_CEN;
  h->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* h, TIM_ClockConfigTypeDef* c) {
  sim::hal_call();
  if (!h || !c || h->State == HAL_TIM_STATE_RESET) return HAL_ERROR;
  return c->ClockSource == TIM_CLOCKSOURCE_INTERNAL ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* h, TIM_MasterConfigTypeDef* c) {
  sim::hal_call();
  return h && c && h->State != HAL_TIM_STATE_RESET ? HAL_OK : HAL_ERROR;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* h) {
  sim::hal_call();
  if ((READ_REG(h->Instance->SR) & TIM_SR_UIF) && (READ_REG(h->Instance->DIER) & TIM_DIER_UIE)) {
    h->Instance->SR = ~TIM_SR_UIF;
    HAL_TIM_PeriodElapsedCallback(h);
  }
}

}  // extern "C"
