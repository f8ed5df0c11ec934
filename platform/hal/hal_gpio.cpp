// GPIO pins and the external interrupt lines behind them (SYSCFG EXTICR
// picks the port of each line, EXTI its edges and mask).
#include "hal_internal.h"

namespace {

// Bits of the GPIO_MODE_* encoding beyond the MODER field.
constexpr uint32_t kModeOpenDrain = 0x00000010U;
constexpr uint32_t kModeExti = 0x10000000U;
constexpr uint32_t kModeExtiInterrupt = 0x00010000U;
constexpr uint32_t kModeExtiEvent = 0x00020000U;
constexpr uint32_t kModeRising = 0x00100000U;
constexpr uint32_t kModeFalling = 0x00200000U;
constexpr uint32_t kModerOutput = 1U, kModerAlternate = 2U, kModerAnalog = 3U;

// The EXTICR code of a port: A=0, B=1, C=2, D=3, F=5.
uint32_t exti_port_code(const GPIO_TypeDef* port) {
  // EXTI line n is shared by pin n of every port, so this code decides which port drives the line.
  if (port == GPIOA) return 0;
  if (port == GPIOB) return 1;
  if (port == GPIOC) return 2;
  if (port == GPIOD) return 3;
  return 5;
}

// Replaces one field and keeps the rest of the register. The mask is unshifted and also clips the
// value: mask 3, shift 10, value 2 clears bits 10 and 11, then sets bit 11. The read and the write
// are separate steps, so an interrupt that changes the same register in between loses its change.
void set_field(HAL_REG& reg, uint32_t mask, uint32_t shift, uint32_t value) {
  reg = (READ_REG(reg) & ~(mask << shift)) | ((value & mask) << shift);
}

void set_line_bit(HAL_REG& reg, uint32_t bit, bool on) {
  reg = on ? (READ_REG(reg) | bit) : (READ_REG(reg) & ~bit);
}

}  // namespace

extern "C" {

// Sets up each pin named in the Pin mask, one at a time. MODER is written after speed, output
// type, pull and alternate function, so a pin enters its new mode with those settings already in
// place.
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* init) {
  if (!GPIOx || !init) return;
  for (uint32_t pin = 0; pin < 16; ++pin) {
    uint32_t bit = 1U << pin;
    if (!(init->Pin & bit)) continue;
    uint32_t mode = init->Mode;
    uint32_t moder = mode & GPIO_MODER_MASK;
    if (moder == kModerOutput || moder == kModerAlternate) {
      set_field(GPIOx->OSPEEDR, GPIO_MODER_MASK, 2 * pin, init->Speed);
      set_field(GPIOx->OTYPER, 1U, pin, (mode & kModeOpenDrain) ? 1U : 0U);
    }
    if (moder != kModerAnalog) set_field(GPIOx->PUPDR, GPIO_MODER_MASK, 2 * pin, init->Pull);
    // Each AFR register holds eight 4-bit fields: pin 10 lands in AFR[1] at shift 8.
    if (moder == kModerAlternate) set_field(GPIOx->AFR[pin >> 3], GPIO_AFR_MASK, 4 * (pin & 7U), init->Alternate);
    set_field(GPIOx->MODER, GPIO_MODER_MASK, 2 * pin, moder);
    if (mode & kModeExti) {
      // Four lines share an EXTICR register, so pin 6 uses EXTICR[1] at shift 8. Choosing this
      // port takes the line away from the same pin of another port.
      set_field(SYSCFG->EXTICR[pin >> 2], SYSCFG_EXTICR_MASK, 4 * (pin & 3U), exti_port_code(GPIOx));
      set_line_bit(EXTI->IMR, bit, mode & kModeExtiInterrupt);
      set_line_bit(EXTI->EMR, bit, mode & kModeExtiEvent);
      set_line_bit(EXTI->RTSR, bit, mode & kModeRising);
      set_line_bit(EXTI->FTSR, bit, mode & kModeFalling);
    }
  }
}

void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin) {
  if (!GPIOx) return;
  for (uint32_t pin = 0; pin < 16; ++pin) {
    uint32_t bit = 1U << pin;
    if (!(GPIO_Pin & bit)) continue;
    // Analog mode comes first, so the pin stops driving before its other settings are cleared.
    set_field(GPIOx->MODER, GPIO_MODER_MASK, 2 * pin, kModerAnalog);
    set_field(GPIOx->AFR[pin >> 3], GPIO_AFR_MASK, 4 * (pin & 7U), 0);
    set_field(GPIOx->PUPDR, GPIO_MODER_MASK, 2 * pin, GPIO_NOPULL);
    set_field(GPIOx->OTYPER, 1U, pin, 0);
    set_field(GPIOx->OSPEEDR, GPIO_MODER_MASK, 2 * pin, GPIO_SPEED_FREQ_LOW);
    // The line is this port's only when EXTICR says so.
    HAL_REG& exticr = SYSCFG->EXTICR[pin >> 2];
    uint32_t shift = 4 * (pin & 3U);
    if (((READ_REG(exticr) >> shift) & SYSCFG_EXTICR_MASK) == exti_port_code(GPIOx)) {
      set_line_bit(EXTI->IMR, bit, false);
      set_line_bit(EXTI->EMR, bit, false);
      set_line_bit(EXTI->RTSR, bit, false);
      set_line_bit(EXTI->FTSR, bit, false);
      set_field(exticr, SYSCFG_EXTICR_MASK, shift, 0);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (READ_REG(GPIOx->IDR) & GPIO_Pin) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  // BSRR and BRR act only on the bits written as 1, so no read is needed and other pins cannot be
  // disturbed by an interrupt in between.
  if (PinState != GPIO_PIN_RESET) GPIOx->BSRR = GPIO_Pin;
  else GPIOx->BRR = GPIO_Pin;
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  uint32_t odr = READ_REG(GPIOx->ODR);
  // The upper half of BSRR resets pins and the lower half sets them. With ODR 0x0021 and pins
  // 0x0003, pin 0 is high and pin 1 low, so 0x00010002 is written.
  GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin) { (void)GPIO_Pin; }

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  if (READ_REG(EXTI->PR) & GPIO_Pin) {
    // A pending bit is cleared by writing 1 to it. Clearing before the callback lets an edge that
    // arrives during the callback be latched again.
    EXTI->PR = GPIO_Pin;
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

}  // extern "C"
