// UART: 8N1 transmission by polling; reception is the firmware's own
// interrupt handler reading the data register, so the HAL handler only
// clears line errors.
#include "hal_internal.h"

namespace {

// Kernel clocks the USART1 selector can pick besides the bus and system clocks.
constexpr uint32_t kHsiHz = 8000000U;
constexpr uint32_t kLseHz = 32768U;
// TE and RE are acknowledged within a few bit times of the kernel clock.
constexpr uint32_t kEnableAckTimeoutMs = 10;

uint32_t kernel_clock_hz(USART_TypeDef* usart) {
  if (usart != USART1) return HAL_RCC_GetPCLK1Freq();
  switch (READ_REG(RCC->CFGR3) & RCC_CFGR3_USART1SW) {
    case RCC_USART1CLKSOURCE_SYSCLK: return HAL_RCC_GetSysClockFreq();
    case RCC_USART1CLKSOURCE_LSE: return kLseHz;
    case RCC_USART1CLKSOURCE_HSI: return kHsiHz;
    default: return HAL_RCC_GetPCLK1Freq();
  }
}

// USARTDIV rounded to the nearest; with 8x oversampling its low nibble is
// halved into BRR[2:0]. Zero when the rate cannot be reached.
uint32_t baud_register(uint32_t kernel_hz, uint32_t baud, bool over8) {
  uint64_t clocks = over8 ? 2ULL * kernel_hz : kernel_hz;
  uint64_t div = (clocks + baud / 2) / baud;
  if (div < 16 || div > USART_BRR_MAX) return 0;
  return over8 ? static_cast<uint32_t>((div & 0xFFF0U) | ((div & 0xFU) >> 1)) : static_cast<uint32_t>(div);
}

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_MspDeInit(UART_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* h) {
  if (!h || !h->Instance || h->Init.BaudRate == 0) return HAL_ERROR;
  if (h->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(h);
  USART_TypeDef* u = h->Instance;
  bool over8 = h->Init.OverSampling & USART_CR1_OVER8;
  uint32_t brr = baud_register(kernel_clock_hz(u), h->Init.BaudRate, over8);
  if (brr == 0) return HAL_ERROR;

  // Frame format and rate may only change with the USART disabled.
  CLEAR_BIT(u->CR1, USART_CR1_UE);
  WRITE_REG(u->CR1, h->Init.WordLength | h->Init.Parity | (h->Init.Mode & (USART_CR1_TE | USART_CR1_RE)) |
                        h->Init.OverSampling);
  WRITE_REG(u->CR2, h->Init.StopBits);
  uint32_t cr3 = h->Init.HwFlowCtl | h->Init.OneBitSampling;
  if (h->AdvancedInit.AdvFeatureInit & UART_ADVFEATURE_RXOVERRUNDISABLE_INIT) cr3 |= h->AdvancedInit.OverrunDisable;
  if (h->AdvancedInit.AdvFeatureInit & UART_ADVFEATURE_DMADISABLEONERROR_INIT)
    cr3 |= h->AdvancedInit.DMADisableonRxError;
  WRITE_REG(u->CR3, cr3);
  WRITE_REG(u->BRR, brr);
  SET_BIT(u->CR1, USART_CR1_UE);

  uint32_t acks = 0;
  if (h->Init.Mode & USART_CR1_TE) acks |= USART_ISR_TEACK;
  if (h->Init.Mode & USART_CR1_RE) acks |= USART_ISR_REACK;
  if (!hal_wait([u, acks] { return (READ_REG(u->ISR) & acks) == acks; }, kEnableAckTimeoutMs)) return HAL_TIMEOUT;
  h->ErrorCode = HAL_UART_ERROR_NONE;
  h->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef* h) {
  if (!h || !h->Instance) return HAL_ERROR;
  CLEAR_BIT(h->Instance->CR1, USART_CR1_UE);
  WRITE_REG(h->Instance->CR1, 0);
  WRITE_REG(h->Instance->CR2, 0);
  WRITE_REG(h->Instance->CR3, 0);
  HAL_UART_MspDeInit(h);
  h->ErrorCode = HAL_UART_ERROR_NONE;
  h->gState = HAL_UART_STATE_RESET;
  return HAL_OK;
}

// Each wait (a free holding register, then the end of the last frame) gets
// the full time-out: callers size it for a byte, not for the whole text.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* h, const uint8_t* data, uint16_t size, uint32_t timeout) {
  if (!h || h->gState == HAL_UART_STATE_RESET) return HAL_ERROR;
  if (h->gState != HAL_UART_STATE_READY) return HAL_BUSY;
  if (!data || size == 0) return HAL_ERROR;
  USART_TypeDef* u = h->Instance;
  h->gState = HAL_UART_STATE_BUSY_TX;
  HAL_StatusTypeDef status = HAL_OK;
  for (uint16_t i = 0; i < size; ++i) {
    if (!hal_wait([u] { return (READ_REG(u->ISR) & USART_ISR_TXE) != 0; }, timeout)) {
      status = HAL_TIMEOUT;
      break;
    }
    WRITE_REG(u->TDR, data[i]);
  }
  if (status == HAL_OK && !hal_wait([u] { return (READ_REG(u->ISR) & USART_ISR_TC) != 0; }, timeout))
    status = HAL_TIMEOUT;
  h->gState = HAL_UART_STATE_READY;
  return status;
}

// No HAL reception is ever started: what is left for the handler is to
// clear line errors, which would otherwise keep the interrupt asserted.
void HAL_UART_IRQHandler(UART_HandleTypeDef* h) {
  uint32_t isr = READ_REG(h->Instance->ISR);
  uint32_t errors = isr & (USART_ISR_PE | USART_ISR_FE | USART_ISR_NE | USART_ISR_ORE);
  if (!errors) return;
  WRITE_REG(h->Instance->ICR, errors & (USART_ICR_PECF | USART_ICR_FECF | USART_ICR_NCF | USART_ICR_ORECF));
  uint32_t code = 0;
  if (errors & USART_ISR_PE) code |= HAL_UART_ERROR_PE;
  if (errors & USART_ISR_NE) code |= HAL_UART_ERROR_NE;
  if (errors & USART_ISR_FE) code |= HAL_UART_ERROR_FE;
  if (errors & USART_ISR_ORE) code |= HAL_UART_ERROR_ORE;
  h->ErrorCode = h->ErrorCode | code;
}

}  // extern "C"
