// GPIO and external interrupt lines.
#include "backend.h"

using sim::M;

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* init) {
  sim::hal_call();
  auto& port = sim::model_of<sim::GpioPort>(GPIOx);
  for (int pin = 0; pin < 16; ++pin) {
    if (!(init->Pin & (1u << pin))) continue;
    uint32_t mode = init->Mode;
    uint32_t moder_field = mode & 3u;
    if (moder_field == 1 || moder_field == 2) {
      GPIOx->OSPEEDR = (READ_REG(GPIOx->OSPEEDR) & ~(3u << (2 * pin))) | ((init->Speed & 3u) << (2 * pin));
      GPIOx->OTYPER = (READ_REG(GPIOx->OTYPER) & ~(1u << pin)) | (((mode >> 4) & 1u) << pin);
    }
    if (moder_field == 2) {
      HostReg& afr = GPIOx->AFR[pin >> 3];
      int shift = 4 * (pin & 7);
      afr = (afr.read() & ~(0xFu << shift)) | ((init->Alternate & 0xFu) << shift);
    }
    GPIOx->MODER = (READ_REG(GPIOx->MODER) & ~(3u << (2 * pin))) | (moder_field << (2 * pin));
    if (moder_field != 3) GPIOx->PUPDR = (READ_REG(GPIOx->PUPDR) & ~(3u << (2 * pin))) | ((init->Pull & 3u) << (2 * pin));
    if (mode & 0x10000000u) {  // an external interrupt or event line
      M().exti.select_port(pin, port.index() == 4 ? 5 : port.index());
      uint32_t b = 1u << pin;
      auto set = [b](HostReg& r, bool on) { r = on ? (r.read() | b) : (r.read() & ~b); };
      set(EXTI->IMR, mode & 0x00010000u);
      set(EXTI->EMR, mode & 0x00020000u);
      set(EXTI->RTSR, mode & 0x00100000u);
      set(EXTI->FTSR, mode & 0x00200000u);
    }
  }
}

void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin) {
  sim::hal_call();
  for (int pin = 0; pin < 16; ++pin) {
    if (!(GPIO_Pin & (1u << pin))) continue;
    GPIOx->MODER = READ_REG(GPIOx->MODER) | (3u << (2 * pin));  // analog
    GPIOx->PUPDR = READ_REG(GPIOx->PUPDR) & ~(3u << (2 * pin));
    EXTI->IMR = READ_REG(EXTI->IMR) & ~(1u << pin);
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  sim::hal_call();
  return (READ_REG(GPIOx->IDR) & GPIO_Pin) ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  sim::hal_call();
  GPIOx->BSRR = PinState != GPIO_PIN_RESET ? uint32_t(GPIO_Pin) : uint32_t(GPIO_Pin) << 16;
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  sim::hal_call();
  uint32_t odr = READ_REG(GPIOx->ODR);
  GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t) {}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin) {
  sim::hal_call();
  if (READ_REG(EXTI->PR) & GPIO_Pin) {
    EXTI->PR = GPIO_Pin;
    HAL_GPIO_EXTI_Callback(GPIO_Pin);
  }
}

}  // extern "C"
