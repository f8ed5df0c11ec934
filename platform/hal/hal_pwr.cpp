// Power controller: backup-domain write access and STOP mode entry.
#include "hal_internal.h"

extern "C" {

void HAL_PWR_EnableBkUpAccess(void) { PWR->CR = READ_REG(PWR->CR) | PWR_CR_DBP; }

void HAL_PWR_DisableBkUpAccess(void) { PWR->CR = READ_REG(PWR->CR) & ~PWR_CR_DBP; }

void HAL_PWR_EnterSTOPMode(uint32_t Regulator, uint8_t STOPEntry) {
  (void)STOPEntry;  // the board enters STOP with WFI only; an event entry is taken the same way
  PWR->CR = (READ_REG(PWR->CR) & ~(PWR_CR_PDDS | PWR_CR_LPDS)) | (Regulator & PWR_CR_LPDS);
  SCB->SCR = READ_REG(SCB->SCR) | SCB_SCR_SLEEPDEEP;
  __WFI();
  // Back from STOP on the HSI: a plain WFI elsewhere must not stop the clocks again.
  SCB->SCR = READ_REG(SCB->SCR) & ~SCB_SCR_SLEEPDEEP;
}

}  // extern "C"
