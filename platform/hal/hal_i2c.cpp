// I2C master transfers by polling, 7-bit addresses. Lengths beyond one
// NBYTES load (255) continue in RELOAD mode. A register read writes the
// register address, then reads after a repeated start. Every operation is
// bounded by its time-out as a whole; a NACK ends in HAL_ERROR once the
// automatic stop is on the wire, a bus that never completes in HAL_TIMEOUT
// after a software reset of the controller.
#include "hal_internal.h"

namespace {

constexpr uint32_t kMaxChunk = 255;  // NBYTES

enum class Outcome { Ok, Nack, Timeout };

bool i2c_ready(I2C_HandleTypeDef* h) { return h && h->Instance && h->State == HAL_I2C_STATE_READY; }

HAL_StatusTypeDef not_ready(I2C_HandleTypeDef* h) {
  return h && h->State == HAL_I2C_STATE_BUSY ? HAL_BUSY : HAL_ERROR;
}

// Waits for `flag`; a NACK ends the wait early.
Outcome wait_flag(I2C_TypeDef* i2c, uint32_t flag, const HalDeadline& d) {
  uint32_t isr = 0;
  bool seen = hal_wait([&] { return ((isr = READ_REG(i2c->ISR)) & (flag | I2C_ISR_NACKF)) != 0; }, d.left());
  if (!seen) return Outcome::Timeout;
  return (isr & I2C_ISR_NACKF) ? Outcome::Nack : Outcome::Ok;
}

bool wait_stop(I2C_TypeDef* i2c, const HalDeadline& d) {
  return hal_wait([i2c] { return (READ_REG(i2c->ISR) & I2C_ISR_STOPF) != 0; }, d.left());
}

uint32_t cr2_for(uint16_t addr8, bool read, uint32_t count, bool more, bool autoend) {
  uint32_t cr2 = (addr8 & I2C_CR2_SADD) | (count << I2C_CR2_NBYTES_Pos);
  if (read) cr2 |= I2C_CR2_RD_WRN;
  if (more) cr2 |= I2C_CR2_RELOAD;
  else if (autoend) cr2 |= I2C_CR2_AUTOEND;
  return cr2;
}

// PE low releases the lines and resets the controller's state machines.
void software_reset(I2C_TypeDef* i2c) {
  CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
  (void)READ_REG(i2c->CR1);  // PE must read back low before it is set again
  SET_BIT(i2c->CR1, I2C_CR1_PE);
}

HAL_StatusTypeDef finish(I2C_HandleTypeDef* h, Outcome outcome, const HalDeadline& d) {
  I2C_TypeDef* i2c = h->Instance;
  HAL_StatusTypeDef status = HAL_OK;
  if (outcome == Outcome::Nack) {
    // The controller sends the stop by itself after a NACK.
    if (!wait_stop(i2c, d)) outcome = Outcome::Timeout;
    else {
      WRITE_REG(i2c->ICR, I2C_ICR_NACKCF | I2C_ICR_STOPCF);
      if (!(READ_REG(i2c->ISR) & I2C_ISR_TXE)) WRITE_REG(i2c->ISR, I2C_ISR_TXE);  // drop a byte never sent
      h->ErrorCode = h->ErrorCode | HAL_I2C_ERROR_AF;
      status = HAL_ERROR;
    }
  }
  if (outcome == Outcome::Timeout) {
    software_reset(i2c);
    h->ErrorCode = h->ErrorCode | HAL_I2C_ERROR_TIMEOUT;
    status = HAL_TIMEOUT;
  }
  WRITE_REG(i2c->CR2, 0);
  h->State = HAL_I2C_STATE_READY;
  return status;
}

// The write part of a transfer: `prefix` (a register address, may be
// empty) then `data`. With `then_read` it ends in TC, holding the bus for a
// repeated start; otherwise it ends with a stop.
Outcome write_phase(I2C_TypeDef* i2c, uint16_t addr8, const uint8_t* prefix, uint32_t n_prefix,
                    const uint8_t* data, uint32_t size, bool then_read, const HalDeadline& d) {
  uint32_t total = n_prefix + size;
  uint32_t chunk = total < kMaxChunk ? total : kMaxChunk;
  uint32_t left_after = total - chunk;
  WRITE_REG(i2c->CR2, cr2_for(addr8, false, chunk, left_after > 0, !then_read) | I2C_CR2_START);
  for (uint32_t i = 0; i < total; ++i) {
    Outcome o = wait_flag(i2c, I2C_ISR_TXIS, d);
    if (o != Outcome::Ok) return o;
    WRITE_REG(i2c->TXDR, i < n_prefix ? prefix[i] : data[i - n_prefix]);
    if (--chunk == 0 && left_after > 0) {
      o = wait_flag(i2c, I2C_ISR_TCR, d);
      if (o != Outcome::Ok) return o;
      chunk = left_after < kMaxChunk ? left_after : kMaxChunk;
      left_after -= chunk;
      WRITE_REG(i2c->CR2, cr2_for(addr8, false, chunk, left_after > 0, !then_read));
    }
  }
  if (then_read) return wait_flag(i2c, I2C_ISR_TC, d);
  if (!wait_stop(i2c, d)) return Outcome::Timeout;
  // A NACK of the last byte also ends in the automatic stop.
  if (READ_REG(i2c->ISR) & I2C_ISR_NACKF) return Outcome::Nack;
  WRITE_REG(i2c->ICR, I2C_ICR_STOPCF);
  return Outcome::Ok;
}

// A read of `size` bytes after a start or repeated start, ended by a stop.
Outcome read_phase(I2C_TypeDef* i2c, uint16_t addr8, uint8_t* data, uint32_t size, const HalDeadline& d) {
  uint32_t chunk = size < kMaxChunk ? size : kMaxChunk;
  uint32_t left_after = size - chunk;
  WRITE_REG(i2c->CR2, cr2_for(addr8, true, chunk, left_after > 0, true) | I2C_CR2_START);
  for (uint32_t i = 0; i < size; ++i) {
    Outcome o = wait_flag(i2c, I2C_ISR_RXNE, d);
    if (o != Outcome::Ok) return o;
    data[i] = static_cast<uint8_t>(READ_REG(i2c->RXDR));
    if (--chunk == 0 && left_after > 0) {
      o = wait_flag(i2c, I2C_ISR_TCR, d);
      if (o != Outcome::Ok) return o;
      chunk = left_after < kMaxChunk ? left_after : kMaxChunk;
      left_after -= chunk;
      WRITE_REG(i2c->CR2, cr2_for(addr8, true, chunk, left_after > 0, true));
    }
  }
  if (!wait_stop(i2c, d)) return Outcome::Timeout;
  WRITE_REG(i2c->ICR, I2C_ICR_STOPCF);
  return Outcome::Ok;
}

// Claims the handle and waits for the bus to be free.
Outcome begin(I2C_HandleTypeDef* h, const HalDeadline& d) {
  h->State = HAL_I2C_STATE_BUSY;
  h->ErrorCode = HAL_I2C_ERROR_NONE;
  I2C_TypeDef* i2c = h->Instance;
  if (!hal_wait([i2c] { return (READ_REG(i2c->ISR) & I2C_ISR_BUSY) == 0; }, d.left())) return Outcome::Timeout;
  return Outcome::Ok;
}

uint32_t put_mem_address(uint8_t* buf, uint16_t mem, uint16_t mem_size) {
  if (mem_size == I2C_MEMADD_SIZE_16BIT) {
    buf[0] = static_cast<uint8_t>(mem >> 8);
    buf[1] = static_cast<uint8_t>(mem);
    return 2;
  }
  buf[0] = static_cast<uint8_t>(mem);
  return 1;
}

bool valid_mem_size(uint16_t s) { return s == I2C_MEMADD_SIZE_8BIT || s == I2C_MEMADD_SIZE_16BIT; }

}  // namespace

extern "C" {

__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef*) {}
__attribute__((weak)) void HAL_I2C_MspDeInit(I2C_HandleTypeDef*) {}

HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef* h) {
  if (!h || !h->Instance) return HAL_ERROR;
  if (h->Init.AddressingMode != I2C_ADDRESSINGMODE_7BIT) return HAL_ERROR;
  if (h->State == HAL_I2C_STATE_RESET) HAL_I2C_MspInit(h);
  h->State = HAL_I2C_STATE_BUSY;
  I2C_TypeDef* i2c = h->Instance;
  // Timing and filters are only taken while the controller is disabled.
  CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
  WRITE_REG(i2c->TIMINGR, h->Init.Timing & ~I2C_TIMINGR_RESERVED);
  WRITE_REG(i2c->OAR1, 0);
  if (h->Init.OwnAddress1 != 0) WRITE_REG(i2c->OAR1, I2C_OAR1_OA1EN | (h->Init.OwnAddress1 & 0x3FFU));
  WRITE_REG(i2c->CR2, 0);
  WRITE_REG(i2c->CR1, h->Init.GeneralCallMode | h->Init.NoStretchMode);
  SET_BIT(i2c->CR1, I2C_CR1_PE);
  h->ErrorCode = HAL_I2C_ERROR_NONE;
  h->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_DeInit(I2C_HandleTypeDef* h) {
  if (!h || !h->Instance) return HAL_ERROR;
  h->State = HAL_I2C_STATE_BUSY;
  CLEAR_BIT(h->Instance->CR1, I2C_CR1_PE);
  HAL_I2C_MspDeInit(h);
  h->ErrorCode = HAL_I2C_ERROR_NONE;
  h->State = HAL_I2C_STATE_RESET;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2CEx_ConfigAnalogFilter(I2C_HandleTypeDef* h, uint32_t filter) {
  if (!i2c_ready(h)) return not_ready(h);
  if (filter != I2C_ANALOGFILTER_ENABLE && filter != I2C_ANALOGFILTER_DISABLE) return HAL_ERROR;
  h->State = HAL_I2C_STATE_BUSY;
  CLEAR_BIT(h->Instance->CR1, I2C_CR1_PE);
  uint32_t cr1 = READ_REG(h->Instance->CR1) & ~I2C_CR1_ANFOFF;
  WRITE_REG(h->Instance->CR1, cr1 | filter);
  SET_BIT(h->Instance->CR1, I2C_CR1_PE);
  h->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2CEx_ConfigDigitalFilter(I2C_HandleTypeDef* h, uint32_t filter) {
  if (!h || filter > (I2C_CR1_DNF >> I2C_CR1_DNF_Pos)) return HAL_ERROR;
  if (!i2c_ready(h)) return not_ready(h);
  h->State = HAL_I2C_STATE_BUSY;
  CLEAR_BIT(h->Instance->CR1, I2C_CR1_PE);
  uint32_t cr1 = READ_REG(h->Instance->CR1) & ~I2C_CR1_DNF;
  WRITE_REG(h->Instance->CR1, cr1 | (filter << I2C_CR1_DNF_Pos));
  SET_BIT(h->Instance->CR1, I2C_CR1_PE);
  h->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_Master_Transmit(I2C_HandleTypeDef* h, uint16_t addr, uint8_t* data, uint16_t size,
                                          uint32_t timeout) {
  if (!i2c_ready(h)) return not_ready(h);
  if (!data && size) return HAL_ERROR;
  HalDeadline d(timeout);
  Outcome o = begin(h, d);
  if (o == Outcome::Ok) o = write_phase(h->Instance, addr, nullptr, 0, data, size, false, d);
  return finish(h, o, d);
}

HAL_StatusTypeDef HAL_I2C_Master_Receive(I2C_HandleTypeDef* h, uint16_t addr, uint8_t* data, uint16_t size,
                                         uint32_t timeout) {
  if (!i2c_ready(h)) return not_ready(h);
  if (!data || size == 0) return HAL_ERROR;
  HalDeadline d(timeout);
  Outcome o = begin(h, d);
  if (o == Outcome::Ok) o = read_phase(h->Instance, addr, data, size, d);
  return finish(h, o, d);
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef* h, uint16_t addr, uint16_t mem, uint16_t mem_size,
                                    uint8_t* data, uint16_t size, uint32_t timeout) {
  if (!i2c_ready(h)) return not_ready(h);
  if ((!data && size) || !valid_mem_size(mem_size)) return HAL_ERROR;
  uint8_t prefix[2];
  uint32_t n = put_mem_address(prefix, mem, mem_size);
  HalDeadline d(timeout);
  Outcome o = begin(h, d);
  if (o == Outcome::Ok) o = write_phase(h->Instance, addr, prefix, n, data, size, false, d);
  return finish(h, o, d);
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef* h, uint16_t addr, uint16_t mem, uint16_t mem_size,
                                   uint8_t* data, uint16_t size, uint32_t timeout) {
  if (!i2c_ready(h)) return not_ready(h);
  if (!data || size == 0 || !valid_mem_size(mem_size)) return HAL_ERROR;
  uint8_t prefix[2];
  uint32_t n = put_mem_address(prefix, mem, mem_size);
  HalDeadline d(timeout);
  Outcome o = begin(h, d);
  if (o == Outcome::Ok) o = write_phase(h->Instance, addr, prefix, n, nullptr, 0, true, d);
  if (o == Outcome::Ok) o = read_phase(h->Instance, addr, data, size, d);
  return finish(h, o, d);
}

// Each trial is an address-only write; the time-out bounds each trial.
HAL_StatusTypeDef HAL_I2C_IsDeviceReady(I2C_HandleTypeDef* h, uint16_t addr, uint32_t trials, uint32_t timeout) {
  if (!i2c_ready(h)) return not_ready(h);
  I2C_TypeDef* i2c = h->Instance;
  for (uint32_t i = 0; i < trials; ++i) {
    HalDeadline d(timeout);
    Outcome o = begin(h, d);
    if (o == Outcome::Ok) o = write_phase(i2c, addr, nullptr, 0, nullptr, 0, false, d);
    if (o != Outcome::Nack) return finish(h, o, d);
    finish(h, o, d);  // stop sent, flags cleared: try again
  }
  return HAL_ERROR;
}

// Transfers never run on interrupts, so the event handler has nothing to
// deliver; the error handler clears bus errors, which latch.
void HAL_I2C_EV_IRQHandler(I2C_HandleTypeDef*) {}

void HAL_I2C_ER_IRQHandler(I2C_HandleTypeDef* h) {
  uint32_t isr = READ_REG(h->Instance->ISR);
  uint32_t code = 0;
  if (isr & I2C_ISR_BERR) code |= HAL_I2C_ERROR_BERR;
  if (isr & I2C_ISR_ARLO) code |= HAL_I2C_ERROR_ARLO;
  if (isr & I2C_ISR_OVR) code |= HAL_I2C_ERROR_OVR;
  if (!code) return;
  WRITE_REG(h->Instance->ICR, isr & (I2C_ICR_BERRCF | I2C_ICR_ARLOCF | I2C_ICR_OVRCF));
  h->ErrorCode = h->ErrorCode | code;
}

}  // extern "C"
