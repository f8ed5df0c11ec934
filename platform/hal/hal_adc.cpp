// ADC: one software-started conversion at a time. Init calibrates the ADC
// (it must be disabled for that), Start enables it and waits for ADRDY.
#include "hal_internal.h"

namespace {

constexpr uint32_t kCalibrationTimeoutMs = 2;
constexpr uint32_t kEnableTimeoutMs = 2;
constexpr uint32_t kDisableTimeoutMs = 2;
constexpr uint32_t kStopTimeoutMs = 2;
// HAL_ADC_Init stores this as its last step; ConfigChannel, Start, Stop and PollForConversion
// refuse a handle whose State is still 0.
constexpr uint32_t kStateReady = 1;
constexpr uint32_t kErrorInternal = 1;
constexpr uint32_t kLastChannel = 18;
constexpr uint32_t kChannelMask = 0x1FU;

// Polls until the hardware drops the given CR bit; false means the time ran out with the bit still
// set.
bool wait_cr_clear(ADC_TypeDef* adc, uint32_t bit, uint32_t timeout_ms) {
  return hal_wait([adc, bit] { return (READ_REG(adc->CR) & bit) == 0; }, timeout_ms);
}

// The hardware clears ADCAL itself when calibration ends, so the wait watches the bit that was
// just set.
HAL_StatusTypeDef calibrate(ADC_TypeDef* adc) {
  adc->CR = READ_REG(adc->CR) | ADC_CR_ADCAL;
  return wait_cr_clear(adc, ADC_CR_ADCAL, kCalibrationTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

// Returns at once if the ADC is already on and ready, so repeated starts skip the wait.
HAL_StatusTypeDef enable(ADC_TypeDef* adc) {
  if ((READ_REG(adc->CR) & ADC_CR_ADEN) && (READ_REG(adc->ISR) & ADC_ISR_ADRDY)) return HAL_OK;
  adc->ISR = ADC_ISR_ADRDY;  // a stale ready flag must not count
  adc->CR = READ_REG(adc->CR) | ADC_CR_ADEN;
  return hal_wait([adc] { return (READ_REG(adc->ISR) & ADC_ISR_ADRDY) != 0; }, kEnableTimeoutMs) ? HAL_OK
                                                                                                 : HAL_TIMEOUT;
}

// ADSTP is a request: the conversion has ended when the hardware clears ADSTART, which is why the
// wait watches that bit. An idle ADC needs no request.
HAL_StatusTypeDef stop_conversion(ADC_TypeDef* adc) {
  if (!(READ_REG(adc->CR) & ADC_CR_ADSTART)) return HAL_OK;
  adc->CR = READ_REG(adc->CR) | ADC_CR_ADSTP;
  return wait_cr_clear(adc, ADC_CR_ADSTART, kStopTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

// Call stop_conversion first, because the hardware accepts ADDIS only with no conversion running.
// ADEN falling to 0 marks the end of the shutdown.
HAL_StatusTypeDef disable(ADC_TypeDef* adc) {
  if (!(READ_REG(adc->CR) & ADC_CR_ADEN)) return HAL_OK;
  adc->CR = READ_REG(adc->CR) | ADC_CR_ADDIS;
  // ISR flags clear by writing 1, so a plain write drops these two and leaves the others alone.
  adc->ISR = ADC_ISR_ADRDY | ADC_ISR_EOSMP;
  return wait_cr_clear(adc, ADC_CR_ADEN, kDisableTimeoutMs) ? HAL_OK : HAL_TIMEOUT;
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) { (void)hadc; }
__attribute__((weak)) void HAL_ADC_MspDeInit(ADC_HandleTypeDef* hadc) { (void)hadc; }

HAL_StatusTypeDef HAL_ADC_Init(ADC_HandleTypeDef* h) {
  if (!h || h->Instance != ADC1) return HAL_ERROR;
  // Runs the board hook before the first register access. After a failed first Init, State is
  // still 0 and the next call runs the hook again.
  if (h->State == 0) HAL_ADC_MspInit(h);
  ADC_TypeDef* adc = h->Instance;
  h->ErrorCode = 0;
  // Clock, resolution and calibration can change only while the ADC is off.
  if (stop_conversion(adc) != HAL_OK || disable(adc) != HAL_OK) {
    h->ErrorCode = kErrorInternal;
    return HAL_ERROR;
  }
  // The prescaler is a plain field value from 0 to 3, not a shifted mask: 1 becomes 0x40000000.
  adc->CFGR2 = (h->Init.ClockPrescaler & 3U) << ADC_CFGR2_CKMODE_Pos;
  uint32_t cfgr1 = (h->Init.Resolution & ADC_CFGR1_RES) | (h->Init.DataAlign & ADC_CFGR1_ALIGN) |
                   (h->Init.ScanConvMode == ADC_SCAN_DIRECTION_FORWARD ? 0U : ADC_CFGR1_SCANDIR) |
                   (h->Init.LowPowerAutoWait ? ADC_CFGR1_WAIT : 0U) |
                   (h->Init.LowPowerAutoPowerOff ? ADC_CFGR1_AUTOFF : 0U) |
                   (h->Init.ContinuousConvMode ? ADC_CFGR1_CONT : 0U) |
                   (h->Init.DiscontinuousConvMode ? ADC_CFGR1_DISCEN : 0U) | (h->Init.Overrun & ADC_CFGR1_OVRMOD);
  // With software start EXTEN stays 0 whatever edge Init holds; a nonzero edge would make ADSTART
  // wait for a hardware trigger.
  if (h->Init.ExternalTrigConv != ADC_SOFTWARE_START) cfgr1 |= h->Init.ExternalTrigConvEdge & ADC_CFGR1_EXTEN;
  adc->CFGR1 = cfgr1;
  if (calibrate(adc) != HAL_OK) {
    h->ErrorCode = kErrorInternal;
    return HAL_ERROR;
  }
  h->State = kStateReady;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_ConfigChannel(ADC_HandleTypeDef* h, ADC_ChannelConfTypeDef* c) {
  if (!h || !c || h->State == 0) return HAL_ERROR;
  uint32_t channel = c->Channel & kChannelMask;
  if (channel > kLastChannel || (READ_REG(h->Instance->CR) & ADC_CR_ADSTART)) return HAL_ERROR;
  // Channels add up over calls and nothing here removes one: channel 0, then channel 17, leaves
  // 0x20001.
  h->Instance->CHSELR = READ_REG(h->Instance->CHSELR) | (1U << channel);
  // The ADC has one sampling time for all channels, so the last call decides it for those selected
  // earlier too.
  h->Instance->SMPR = c->SamplingTime & ADC_SMPR_SMP;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Start(ADC_HandleTypeDef* h) {
  if (!h || h->State == 0) return HAL_ERROR;
  ADC_TypeDef* adc = h->Instance;
  if (READ_REG(adc->CR) & ADC_CR_ADSTART) return HAL_BUSY;
  if (enable(adc) != HAL_OK) {
    h->ErrorCode = kErrorInternal;
    return HAL_ERROR;
  }
  // Clears leftovers of the previous run before ADSTART, or the next poll could report an old
  // conversion as finished.
  adc->ISR = ADC_ISR_EOC | ADC_ISR_EOSEQ | ADC_ISR_OVR;
  adc->CR = READ_REG(adc->CR) | ADC_CR_ADSTART;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_ADC_Stop(ADC_HandleTypeDef* h) {
  if (!h || h->State == 0) return HAL_ERROR;
  if (stop_conversion(h->Instance) != HAL_OK || disable(h->Instance) != HAL_OK) {
    h->ErrorCode = kErrorInternal;
    return HAL_ERROR;
  }
  return HAL_OK;
}

// Waits for the end of one conversion or of the whole sequence, as EOCSelection chooses. A timeout
// leaves the conversion running; HAL_ADC_Stop ends it.
HAL_StatusTypeDef HAL_ADC_PollForConversion(ADC_HandleTypeDef* h, uint32_t Timeout) {
  if (!h || h->State == 0) return HAL_ERROR;
  ADC_TypeDef* adc = h->Instance;
  uint32_t flag = h->Init.EOCSelection == ADC_EOC_SINGLE_CONV ? ADC_ISR_EOC : ADC_ISR_EOSEQ;
  if (!hal_wait([adc, flag] { return (READ_REG(adc->ISR) & flag) != 0; }, Timeout)) return HAL_TIMEOUT;
  // The sequence flag goes; EOC stays until the data register is read.
  if (!h->Init.LowPowerAutoWait) adc->ISR = ADC_ISR_EOSEQ;
  return HAL_OK;
}

// Reading DR also clears EOC, so call this once per finished conversion. The handle must be valid,
// as nothing is checked here.
uint32_t HAL_ADC_GetValue(ADC_HandleTypeDef* h) { return READ_REG(h->Instance->DR); }

}  // extern "C"
