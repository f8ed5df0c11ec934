// UART, I2C (with its receive DMA channel) and SPI.
#include <cmath>

#include "backend.h"

using sim::M;

extern "C" {

__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_UART_MspDeInit(UART_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2C_MspDeInit(I2C_HandleTypeDef*) {}
__attribute__((weak)) void HAL_SPI_MspInit(SPI_HandleTypeDef*) {}
__attribute__((weak)) void HAL_SPI_MspDeInit(SPI_HandleTypeDef*) {}

/* ---- UART ------------------------------------------------------------------ */

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance || h->Init.BaudRate == 0) return HAL_ERROR;
  if (h->gState == HAL_UART_STATE_RESET) HAL_UART_MspInit(h);
  uint32_t kernel = h->Instance == USART1 ? M().rcc.usart1_hz() : M().rcc.pclk_hz();
  h->Instance->CR1 = 0;
  h->Instance->BRR = (kernel + h->Init.BaudRate / 2) / h->Init.BaudRate;
  uint32_t cr3 = 0;
  if (h->AdvancedInit.AdvFeatureInit & UART_ADVFEATURE_RXOVERRUNDISABLE_INIT) cr3 |= h->AdvancedInit.OverrunDisable;
  if (h->AdvancedInit.AdvFeatureInit & UART_ADVFEATURE_DMADISABLEONERROR_INIT)
    cr3 |= h->AdvancedInit.DMADisableonRxError;
  h->Instance->CR3 = cr3;
  h->Instance->CR1 = USART_CR1_UE | (h->Init.Mode & (USART_CR1_TE | USART_CR1_RE));
  h->ErrorCode = 0;
  h->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_DeInit(UART_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance) return HAL_ERROR;
  h->Instance->CR1 = 0;
  h->Instance->CR3 = 0;
  HAL_UART_MspDeInit(h);
  h->gState = HAL_UART_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* h, const uint8_t* data, uint16_t size, uint32_t timeout) {
  sim::hal_call();
  if (!h || h->gState != HAL_UART_STATE_READY) return h && h->gState != HAL_UART_STATE_RESET ? HAL_BUSY : HAL_ERROR;
  if (!data || size == 0) return HAL_ERROR;
  h->gState = HAL_UART_STATE_BUSY_TX;
  HAL_StatusTypeDef st = HAL_OK;
  for (uint16_t i = 0; i < size && st == HAL_OK; ++i) {
    if (!sim::wait_until([h] { return (READ_REG(h->Instance->ISR) & USART_ISR_TXE) != 0; }, timeout)) st = HAL_TIMEOUT;
    else h->Instance->TDR = data[i];
  }
  if (st == HAL_OK && !sim::wait_until([h] { return (READ_REG(h->Instance->ISR) & USART_ISR_TC) != 0; }, timeout))
    st = HAL_TIMEOUT;
  h->gState = HAL_UART_STATE_READY;
  return st;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef* h) {
  sim::hal_call();
  // No receive transfer is ever started, so only line errors need handling.
  uint32_t isr = READ_REG(h->Instance->ISR);
  uint32_t errors = isr & (USART_ISR_FE | USART_ISR_ORE | 0x5u);
  if (errors) {
    h->Instance->ICR = errors;
    h->ErrorCode = h->ErrorCode | errors;
  }
}

/* ---- I2C ------------------------------------------------------------------- */

HAL_StatusTypeDef HAL_DMA_Init(DMA_HandleTypeDef* hdma) {
  sim::hal_call();
  return hdma && hdma->Instance ? HAL_OK : HAL_ERROR;
}
HAL_StatusTypeDef HAL_DMA_DeInit(DMA_HandleTypeDef* hdma) {
  sim::hal_call();
  return hdma ? HAL_OK : HAL_ERROR;
}
void HAL_DMA_IRQHandler(DMA_HandleTypeDef*) { sim::hal_call(); }

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance) return HAL_ERROR;
  if (h->State == HAL_I2C_STATE_RESET) HAL_I2C_MspInit(h);
  h->Instance->CR1 = 0;
  h->Instance->TIMINGR = h->Init.Timing & 0xF0FFFFFFu;
  h->Instance->CR1 = 1;
  h->ErrorCode = 0;
  h->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_DeInit(I2C_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance) return HAL_ERROR;
  h->Instance->CR1 = 0;
  HAL_I2C_MspDeInit(h);
  h->State = HAL_I2C_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* h, uint32_t) {
  sim::hal_call();
  return h && h->State == HAL_I2C_STATE_READY ? HAL_OK : HAL_BUSY;
}

HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef* h, uint32_t filter) {
  sim::hal_call();
  if (!h || filter > 15) return HAL_ERROR;
  return h->State == HAL_I2C_STATE_READY ? HAL_OK : HAL_BUSY;
}

}  // extern "C"

namespace {

HAL_StatusTypeDef i2c_transfer(I2C_HandleTypeDef* h, uint16_t addr8, const uint8_t* out, std::size_t n_out,
                               uint8_t* in, std::size_t n_in, uint32_t timeout) {
  sim::hal_call();
  if (!h || h->State != HAL_I2C_STATE_READY) return h && h->State == HAL_I2C_STATE_BUSY ? HAL_BUSY : HAL_ERROR;
  auto& bus = sim::model_of<sim::I2cBus>(h->Instance);
  if (!bus.enabled || bus.bit_time() == sim::kNever) return HAL_ERROR;
  h->State = HAL_I2C_STATE_BUSY;
  auto r = bus.transfer(static_cast<uint8_t>(addr8 >> 1), out, n_out, in, n_in);
  HAL_StatusTypeDef st = HAL_OK;
  if (r.ack == sim::I2cAck::Stall) {
    // A device holding SCL low: the transfer never completes.
    M().stall(static_cast<sim::Nanos>(timeout) * sim::kMs);
    h->ErrorCode = 0x20;  // time-out
    st = HAL_TIMEOUT;
  } else {
    M().stall(r.duration);
    if (r.ack == sim::I2cAck::Nack) {
      h->ErrorCode = 0x04;  // acknowledge failure
      st = HAL_ERROR;
    }
  }
  h->State = HAL_I2C_STATE_READY;
  return st;
}

std::size_t put_mem_address(uint8_t* buf, uint16_t mem, uint16_t size) {
  if (size == I2C_MEMADD_SIZE_16BIT) {
    buf[0] = static_cast<uint8_t>(mem >> 8);
    buf[1] = static_cast<uint8_t>(mem);
    return 2;
  }
  buf[0] = static_cast<uint8_t>(mem);
  return 1;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* h, uint16_t addr, uint8_t* data, uint16_t size,
                                          uint32_t timeout) {
  return i2c_transfer(h, addr, data, size, nullptr, 0, timeout);
}

HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* h, uint16_t addr, uint8_t* data, uint16_t size,
                                         uint32_t timeout) {
  if (size == 0) return HAL_ERROR;
  return i2c_transfer(h, addr, nullptr, 0, data, size, timeout);
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* h, uint16_t addr, uint16_t mem, uint16_t mem_size,
                                    uint8_t* data, uint16_t size, uint32_t timeout) {
  uint8_t buf[2 + 256];
  if (size > 256) return HAL_ERROR;
  std::size_t n = put_mem_address(buf, mem, mem_size);
  for (uint16_t i = 0; i < size; ++i) buf[n + i] = data[i];
  return i2c_transfer(h, addr, buf, n + size, nullptr, 0, timeout);
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* h, uint16_t addr, uint16_t mem, uint16_t mem_size,
                                   uint8_t* data, uint16_t size, uint32_t timeout) {
  uint8_t buf[2];
  if (size == 0) return HAL_ERROR;
  std::size_t n = put_mem_address(buf, mem, mem_size);
  return i2c_transfer(h, addr, buf, n, data, size, timeout);
}

HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* h, uint16_t addr, uint32_t trials, uint32_t timeout) {
  for (uint32_t i = 0; i < trials; ++i)
    if (i2c_transfer(h, addr, nullptr, 0, nullptr, 0, timeout) == HAL_OK) return HAL_OK;
  return HAL_ERROR;
}

void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef*) { sim::hal_call(); }
void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef*) { sim::hal_call(); }

/* ---- SPI ------------------------------------------------------------------- */

HAL_StatusTypeDef HAL_SPI_Init(SPI_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance) return HAL_ERROR;
  if (h->State == HAL_SPI_STATE_RESET) HAL_SPI_MspInit(h);
  auto& bus = sim::model_of<sim::SpiBus>(h->Instance);
  bus.prescaler = 2u << ((h->Init.BaudRatePrescaler >> 3) & 7u);
  h->Instance->CR1 = h->Init.Mode | h->Init.BaudRatePrescaler | h->Init.CLKPolarity | h->Init.CLKPhase | (1u << 6);
  h->ErrorCode = 0;
  h->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_SPI_DeInit(SPI_HandleTypeDef* h) {
  sim::hal_call();
  if (!h || !h->Instance) return HAL_ERROR;
  h->Instance->CR1 = 0;
  HAL_SPI_MspDeInit(h);
  h->State = HAL_SPI_STATE_RESET;
  return HAL_OK;
}

HAL_SPI_StateTypeDef HAL_SPI_GetState(SPI_HandleTypeDef* h) {
  sim::hal_call();
  return h->State;
}

}  // extern "C"

namespace {

HAL_StatusTypeDef spi_exchange(SPI_HandleTypeDef* h, const uint8_t* tx, uint8_t* rx, uint16_t size) {
  sim::hal_call();
  if (!h || h->State != HAL_SPI_STATE_READY) return h && h->State == HAL_SPI_STATE_BUSY ? HAL_BUSY : HAL_ERROR;
  if (size == 0) return HAL_ERROR;
  auto& bus = sim::model_of<sim::SpiBus>(h->Instance);
  h->State = HAL_SPI_STATE_BUSY;
  for (uint16_t i = 0; i < size; ++i) {
    uint8_t in = bus.exchange(tx ? tx[i] : 0xFF);
    if (rx) rx[i] = in;
    M().stall(bus.byte_time());
  }
  h->State = HAL_SPI_STATE_READY;
  return HAL_OK;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_SPI_Transmit(SPI_HandleTypeDef* h, uint8_t* data, uint16_t size, uint32_t) {
  return spi_exchange(h, data, nullptr, size);
}

HAL_StatusTypeDef HAL_SPI_Receive(SPI_HandleTypeDef* h, uint8_t* data, uint16_t size, uint32_t) {
  return spi_exchange(h, nullptr, data, size);
}

HAL_StatusTypeDef HAL_SPI_TransmitReceive(SPI_HandleTypeDef* h, uint8_t* tx, uint8_t* rx, uint16_t size, uint32_t) {
  return spi_exchange(h, tx, rx, size);
}

}  // extern "C"
