// DMA channel set-up. Only the I2C1 receive channel (DMA1 channel 3) is
// prepared; transfers on the board run by polling, so no channel is ever
// enabled here.
#include "hal_internal.h"

namespace {

constexpr uint32_t kI2c1RxChannel = 3;

// The channel number of a handle's instance, or 0 for one this HAL does not know.
uint32_t channel_of(const DMA_HandleTypeDef* hdma) {
  return hdma && hdma->Instance == DMA1_Channel3 ? kI2c1RxChannel : 0;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  uint32_t n = channel_of(hdma);
  if (!n) return HAL_ERROR;
  DMA_Channel_TypeDef* ch = hdma->Instance;
  // The configuration is only taken while the channel is disabled.
  CLEAR_BIT(ch->CCR, DMA_CCR_EN);
  const DMA_InitTypeDef& in = hdma->Init;
  uint32_t config = in.Direction | in.PeriphInc | in.MemInc | in.PeriphDataAlignment | in.MemDataAlignment |
                    in.Mode | in.Priority;
  WRITE_REG(ch->CCR, config & DMA_CCR_CONFIG);
  WRITE_REG(DMA1->IFCR, DMA_IFCR_ALL(n));
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma) {
  uint32_t n = channel_of(hdma);
  if (!n) return HAL_ERROR;
  DMA_Channel_TypeDef* ch = hdma->Instance;
  CLEAR_BIT(ch->CCR, DMA_CCR_EN);
  WRITE_REG(ch->CCR, 0);
  WRITE_REG(ch->CNDTR, 0);
  WRITE_REG(ch->CPAR, 0);
  WRITE_REG(ch->CMAR, 0);
  WRITE_REG(DMA1->IFCR, DMA_IFCR_ALL(n));
  return HAL_OK;
}

// Clears whatever the channel reports. A transfer error has already
// disabled the channel in hardware; nothing waits for a completion.
void HAL_DMA_IRQHandler(DMA_HandleTypeDef* hdma) {
  uint32_t n = channel_of(hdma);
  if (!n) return;
  uint32_t flags = READ_REG(DMA1->ISR) & DMA_IFCR_ALL(n);
  if (flags) WRITE_REG(DMA1->IFCR, flags);
}

}  // extern "C"
