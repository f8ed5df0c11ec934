// SPI master with 8-bit frames by polling: each byte is written to and read
// from the data register with a byte-wide access, since a half-word access
// would move two frames through the FIFOs. Every operation is bounded by its
// time-out as a whole.
#include "hal_internal.h"

namespace {

bool spi_ready(SPI_HandleTypeDef* h) { return h && h->Instance && h->State == HAL_SPI_STATE_READY; }

HAL_StatusTypeDef not_ready(SPI_HandleTypeDef* h) {
  return h && h->State == HAL_SPI_STATE_BUSY ? HAL_BUSY : HAL_ERROR;
}

bool wait_sr(SPI_TypeDef* spi, uint32_t mask, uint32_t want, const HalDeadline& d) {
  return hal_wait([spi, mask, want] { return (READ_REG(spi->SR) & mask) == want; }, d.left());
}

// The end of a transfer: transmit FIFO drained, last frame shifted, receive
// FIFO emptied and a possible overrun cleared (a DR read, then an SR read).
bool drain(SPI_TypeDef* spi, const HalDeadline& d) {
  if (!wait_sr(spi, SPI_SR_FTLVL | SPI_SR_BSY, 0, d)) return false;
  uint32_t sr;
  while ((sr = READ_REG(spi->SR)) & SPI_SR_FRLVL) (void)READ_REG8(spi->DR);
  if (sr & SPI_SR_OVR) {
    (void)READ_REG8(spi->DR);
    (void)READ_REG(spi->SR);
  }
  return true;
}

// Full duplex, one frame at a time: `tx` null sends 0xFF, `rx` null drops
// what comes back.
HAL_StatusTypeDef exchange(SPI_HandleTypeDef* h, const uint8_t* tx, uint8_t* rx, uint16_t size, uint32_t timeout) {
  if (!spi_ready(h)) return not_ready(h);
  if (size == 0 || (!tx && !rx)) return HAL_ERROR;
  SPI_TypeDef* spi = h->Instance;
  HalDeadline d(timeout);
  h->State = HAL_SPI_STATE_BUSY;
  h->ErrorCode = HAL_SPI_ERROR_NONE;
  if (!(READ_REG(spi->CR1) & SPI_CR1_SPE)) SET_BIT(spi->CR1, SPI_CR1_SPE);
  HAL_StatusTypeDef status = HAL_OK;
  if (READ_REG(spi->SR) & SPI_SR_MODF) {
    h->ErrorCode = HAL_SPI_ERROR_MODF;
    status = HAL_ERROR;
  }
  for (uint16_t i = 0; i < size && status == HAL_OK; ++i) {
    if (!wait_sr(spi, SPI_SR_TXE, SPI_SR_TXE, d)) {
      status = HAL_TIMEOUT;
      break;
    }
    WRITE_REG8(spi->DR, tx ? tx[i] : 0xFFU);
    if (!wait_sr(spi, SPI_SR_RXNE, SPI_SR_RXNE, d)) {
      status = HAL_TIMEOUT;
      break;
    }
    uint8_t in = READ_REG8(spi->DR);
    if (rx) rx[i] = in;
  }
  if (status == HAL_OK && !drain(spi, d)) status = HAL_TIMEOUT;
  if (status == HAL_TIMEOUT) h->ErrorCode = h->ErrorCode | HAL_SPI_ERROR_FLAG;
  h->State = HAL_SPI_STATE_READY;
  return status;
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef*) {}
__attribute__((weak)) void HAL_SPI_MspDeInit(SPI_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* h) {
  if (!h || !h->Instance) return HAL_ERROR;
  // Only what this HAL drives: 8-bit frames, no CRC, Motorola format.
  if (h->Init.DataSize != SPI_DATASIZE_8BIT || h->Init.CRCCalculation != SPI_CRCCALCULATION_DISABLE ||
      h->Init.TIMode != SPI_TIMODE_DISABLE)
    return HAL_ERROR;
  if (h->State == HAL_SPI_STATE_RESET) HAL_SPI_MspInit(h);
  h->State = HAL_SPI_STATE_BUSY;
  SPI_TypeDef* spi = h->Instance;
  CLEAR_BIT(spi->CR1, SPI_CR1_SPE);
  // SPI_MODE_MASTER carries SSI with MSTR: with software NSS a master whose
  // internal NSS is low would see a mode fault.
  WRITE_REG(spi->CR1, h->Init.Mode | h->Init.Direction | h->Init.CLKPolarity | h->Init.CLKPhase |
                          (h->Init.NSS & SPI_CR1_SSM) | h->Init.BaudRatePrescaler | h->Init.FirstBit);
  // RXNE after each byte (FIFO threshold of a quarter) for 8-bit frames.
  WRITE_REG(spi->CR2, h->Init.DataSize | SPI_CR2_FRXTH | h->Init.NSSPMode);
  h->ErrorCode = HAL_SPI_ERROR_NONE;
  h->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_DeInit(SPI_HandleTypeDef* h) {
  if (!h || !h->Instance) return HAL_ERROR;
  h->State = HAL_SPI_STATE_BUSY;
  CLEAR_BIT(h->Instance->CR1, SPI_CR1_SPE);
  HAL_SPI_MspDeInit(h);
  h->ErrorCode = HAL_SPI_ERROR_NONE;
  h->State = HAL_SPI_STATE_RESET;
  return HAL_OK;
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef* h) { return h->State; }

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* h, uint8_t* data, uint16_t size, uint32_t timeout) {
  if (!data) return HAL_ERROR;
  return exchange(h, data, nullptr, size, timeout);
}

HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef* h, uint8_t* data, uint16_t size, uint32_t timeout) {
  if (!data) return HAL_ERROR;
  return exchange(h, nullptr, data, size, timeout);
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* h, uint8_t* tx, uint8_t* rx, uint16_t size,
                                          uint32_t timeout) {
  if (!tx || !rx) return HAL_ERROR;
  return exchange(h, tx, rx, size, timeout);
}

}  // extern "C"
