// Timer time bases: prescaler, auto-reload, update interrupt, and the clock
// source and trigger output of the timers that have them.
#include "hal_internal.h"

namespace {

// Sets up and runs the time bases of TIM1, TIM6, TIM7 and TIM14, with these predicates deciding
// which register fields a given timer has. State guards the order of calls: HAL_TIM_Base_Init
// takes a handle from reset to ready, HAL_TIM_Base_Start_IT accepts only ready and makes it busy,
// and HAL_TIM_Base_Stop_IT returns it to ready. While the timer runs, each update interrupt
// handled by HAL_TIM_IRQHandler ends in HAL_TIM_PeriodElapsedCallback.
bool is_advanced(const TIM_TypeDef* t) { return t == TIM1; }
bool is_basic(const TIM_TypeDef* t) { return t == TIM6 || t == TIM7; }
bool is_known(const TIM_TypeDef* t) { return is_advanced(t) || is_basic(t) || t == TIM14; }

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim) { (void)htim; }
__attribute__((weak)) void HAL_TIM_Base_MspDeInit(TIM_HandleTypeDef* htim) { (void)htim; }
__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim) { (void)htim; }

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* h) {
  // Both values are one less than the divisor they give: at 48 MHz, Prescaler 47 and Period 999
  // make 48 * 1000 clocks, a period of 1 ms.
  if (!h || !is_known(h->Instance) || h->Init.Prescaler > 0xFFFFU || h->Init.Period > 0xFFFFU) return HAL_ERROR;
  if (h->State == HAL_TIM_STATE_RESET) HAL_TIM_Base_MspInit(h);
  h->State = HAL_TIM_STATE_BUSY;
  TIM_TypeDef* t = h->Instance;
  uint32_t cr1 = READ_REG(t->CR1);
  // Only TIM1 can count down or centre-aligned; the others here have no such bits and count up.
  if (is_advanced(t)) cr1 = (cr1 & ~(TIM_CR1_DIR | TIM_CR1_CMS)) | (h->Init.CounterMode & (TIM_CR1_DIR | TIM_CR1_CMS));
  if (!is_basic(t)) cr1 = (cr1 & ~TIM_CR1_CKD) | (h->Init.ClockDivision & TIM_CR1_CKD);
  cr1 = (cr1 & ~TIM_CR1_ARPE) | (h->Init.AutoReloadPreload & TIM_CR1_ARPE);
  t->CR1 = cr1;
  t->ARR = h->Init.Period;
  t->PSC = h->Init.Prescaler;
  if (is_advanced(t)) t->RCR = h->Init.RepetitionCounter;
  // The prescaler is buffered until an update event, so without this the first period would run at
  // the old rate.
  t->EGR = TIM_EGR_UG;  // load the prescaler now
  // Flags clear by writing 0, so the ones leave the others alone. Left set, UIF would cause an
  // interrupt as soon as HAL_TIM_Base_Start_IT enables it.
  t->SR = ~TIM_SR_UIF;  // that load is not a period
  h->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_DeInit(TIM_HandleTypeDef* h) {
  if (!h || !is_known(h->Instance)) return HAL_ERROR;
  h->State = HAL_TIM_STATE_BUSY;
  // Stop the counter before the hook, which may switch off the timer's clock.
  h->Instance->CR1 = READ_REG(h->Instance->CR1) & ~TIM_CR1_CEN;
  HAL_TIM_Base_MspDeInit(h);
  h->State = HAL_TIM_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* h) {
  // A running timer is busy, so a second start fails until it is stopped.
  if (!h || h->State != HAL_TIM_STATE_READY) return HAL_ERROR;
  h->State = HAL_TIM_STATE_BUSY;
  h->Instance->DIER = READ_REG(h->Instance->DIER) | TIM_DIER_UIE;
  h->Instance->CR1 = READ_REG(h->Instance->CR1) | TIM_CR1_CEN;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* h) {
  if (!h || !is_known(h->Instance)) return HAL_ERROR;
  h->Instance->DIER = READ_REG(h->Instance->DIER) & ~TIM_DIER_UIE;
  // The count is kept, so a later start resumes from it.
  h->Instance->CR1 = READ_REG(h->Instance->CR1) & ~TIM_CR1_CEN;
  h->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef* h, TIM_ClockConfigTypeDef* c) {
  if (!h || !c || h->State == HAL_TIM_STATE_RESET) return HAL_ERROR;
  // Only the internal clock is offered; only TIM1 has a slave-mode controller to set.
  if (c->ClockSource != TIM_CLOCKSOURCE_INTERNAL) return HAL_ERROR;
  if (is_advanced(h->Instance)) {
    const uint32_t fields = TIM_SMCR_SMS | TIM_SMCR_TS | TIM_SMCR_ETF | TIM_SMCR_ETPS | TIM_SMCR_ECE | TIM_SMCR_ETP;
    // With the slave mode field at zero the prescaler is fed by the internal clock.
    h->Instance->SMCR = READ_REG(h->Instance->SMCR) & ~fields;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* h, TIM_MasterConfigTypeDef* c) {
  if (!h || !c || h->State == HAL_TIM_STATE_RESET) return HAL_ERROR;
  TIM_TypeDef* t = h->Instance;
  if (!is_advanced(t) && !is_basic(t)) return HAL_ERROR;  // TIM14 has no trigger output
  t->CR2 = (READ_REG(t->CR2) & ~TIM_CR2_MMS) | (c->MasterOutputTrigger & TIM_CR2_MMS);
  // Basic timers have a trigger output but no slave-mode register, so this stays with TIM1.
  if (is_advanced(t)) t->SMCR = (READ_REG(t->SMCR) & ~TIM_SMCR_MSM) | (c->MasterSlaveMode & TIM_SMCR_MSM);
  return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* h) {
  if ((READ_REG(h->Instance->SR) & TIM_SR_UIF) && (READ_REG(h->Instance->DIER) & TIM_DIER_UIE)) {
    // Cleared before the callback, so that an update during it sets the flag again and is served
    // by another interrupt.
    h->Instance->SR = ~TIM_SR_UIF;
    HAL_TIM_PeriodElapsedCallback(h);
  }
}

}  // extern "C"
