// The chip's register blocks as the target build declares them, checked
// against the maker's register description: base addresses, register
// offsets and the interrupt numbers the firmware enables.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "hal_registers.h"

#ifndef SVD_PATH
#error "SVD_PATH must name the register description"
#endif

namespace {

class Svd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(doc.load_file(SVD_PATH)) << SVD_PATH; }

  static pugi::xml_node peripheral(const std::string& name) {
    return doc.select_node(("//peripheral[name='" + name + "']").c_str()).node();
  }
  static uint64_t number(const char* text) { return std::stoull(text, nullptr, 0); }

  static uint64_t base(const std::string& name) { return number(peripheral(name).child_value("baseAddress")); }

  // Offset of a register; derived peripherals share the registers of their origin.
  static int64_t offset(const std::string& periph, const std::string& reg) {
    pugi::xml_node p = peripheral(periph);
    if (auto from = p.attribute("derivedFrom")) p = peripheral(from.value());
    auto r = p.select_node(("registers/register[name='" + reg + "']").c_str()).node();
    return r ? static_cast<int64_t>(number(r.child_value("addressOffset"))) : -1;
  }

  static int64_t irq(const std::string& name) {
    auto n = doc.select_node(("//interrupt[name='" + name + "']").c_str()).node();
    return n ? static_cast<int64_t>(number(n.child_value("value"))) : -1;
  }

  static pugi::xml_document doc;
};
pugi::xml_document Svd::doc;

uint64_t addr(const volatile void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST_F(Svd, BaseAddresses) {
  struct { const char* name; uint64_t ours; } cases[] = {
      {"GPIOA", addr(GPIOA)}, {"GPIOB", addr(GPIOB)},   {"GPIOC", addr(GPIOC)},   {"GPIOD", addr(GPIOD)},
      {"GPIOF", addr(GPIOF)}, {"TIM1", addr(TIM1)},     {"TIM6", addr(TIM6)},     {"TIM7", addr(TIM7)},
      {"TIM14", addr(TIM14)}, {"USART1", addr(USART1)}, {"USART2", addr(USART2)}, {"I2C1", addr(I2C1)},
      {"I2C2", addr(I2C2)},   {"SPI1", addr(SPI1)},     {"SPI2", addr(SPI2)},     {"ADC", addr(ADC1)},
      {"RTC", addr(RTC)},     {"RCC", addr(RCC)},       {"PWR", addr(PWR)},       {"EXTI", addr(EXTI)},
  };
  for (const auto& c : cases) EXPECT_EQ(base(c.name), c.ours) << c.name;
  EXPECT_EQ(base("DMA1") + offset("DMA1", "CCR3"), addr(DMA1_Channel3));
}

TEST_F(Svd, RegisterOffsets) {
  struct { const char* periph; const char* reg; std::size_t ours; } cases[] = {
      {"GPIOA", "MODER", offsetof(GPIO_TypeDef, MODER)},   {"GPIOA", "IDR", offsetof(GPIO_TypeDef, IDR)},
      {"GPIOA", "ODR", offsetof(GPIO_TypeDef, ODR)},       {"GPIOA", "BSRR", offsetof(GPIO_TypeDef, BSRR)},
      {"GPIOA", "AFRL", offsetof(GPIO_TypeDef, AFR)},      {"GPIOA", "BRR", offsetof(GPIO_TypeDef, BRR)},
      {"TIM6", "CR1", offsetof(TIM_TypeDef, CR1)},         {"TIM6", "DIER", offsetof(TIM_TypeDef, DIER)},
      {"TIM6", "SR", offsetof(TIM_TypeDef, SR)},           {"TIM6", "EGR", offsetof(TIM_TypeDef, EGR)},
      {"TIM6", "CNT", offsetof(TIM_TypeDef, CNT)},         {"TIM6", "PSC", offsetof(TIM_TypeDef, PSC)},
      {"TIM6", "ARR", offsetof(TIM_TypeDef, ARR)},         {"TIM1", "CNT", offsetof(TIM_TypeDef, CNT)},
      {"TIM1", "RCR", offsetof(TIM_TypeDef, RCR)},         {"USART1", "CR1", offsetof(USART_TypeDef, CR1)},
      {"USART1", "CR3", offsetof(USART_TypeDef, CR3)},     {"USART1", "BRR", offsetof(USART_TypeDef, BRR)},
      {"USART1", "ISR", offsetof(USART_TypeDef, ISR)},     {"USART1", "ICR", offsetof(USART_TypeDef, ICR)},
      {"USART1", "RDR", offsetof(USART_TypeDef, RDR)},     {"USART1", "TDR", offsetof(USART_TypeDef, TDR)},
      {"I2C1", "ISR", offsetof(I2C_TypeDef, ISR)},         {"I2C1", "TIMINGR", offsetof(I2C_TypeDef, TIMINGR)},
      {"SPI1", "DR", offsetof(SPI_TypeDef, DR)},           {"ADC", "DR", offsetof(ADC_TypeDef, DR)},
      {"ADC", "CHSELR", offsetof(ADC_TypeDef, CHSELR)},    {"RTC", "TR", offsetof(RTC_TypeDef, TR)},
      {"RTC", "ALRMAR", offsetof(RTC_TypeDef, ALRMAR)},    {"RTC", "WPR", offsetof(RTC_TypeDef, WPR)},
      {"RTC", "BKP4R", offsetof(RTC_TypeDef, BKP4R)},      {"RCC", "APB1ENR", offsetof(RCC_TypeDef, APB1ENR)},
      {"RCC", "AHBENR", offsetof(RCC_TypeDef, AHBENR)},    {"RCC", "BDCR", offsetof(RCC_TypeDef, BDCR)},
      {"RCC", "CR2", offsetof(RCC_TypeDef, CR2)},          {"EXTI", "PR", offsetof(EXTI_TypeDef, PR)},
      {"EXTI", "RTSR", offsetof(EXTI_TypeDef, RTSR)},
  };
  for (const auto& c : cases) EXPECT_EQ(offset(c.periph, c.reg), static_cast<int64_t>(c.ours)) << c.periph << "." << c.reg;
}

TEST_F(Svd, InterruptNumbers) {
  EXPECT_EQ(irq("RTC"), 2);
  EXPECT_EQ(irq("EXTI0_1"), 5);
  EXPECT_EQ(irq("EXTI4_15"), 7);
  EXPECT_EQ(irq("DMA1_CH2_3"), 10);
  EXPECT_EQ(irq("TIM6"), 17);
  EXPECT_EQ(irq("TIM14"), 19);
  EXPECT_EQ(irq("I2C1"), 23);
  EXPECT_EQ(irq("USART1"), 27);
  EXPECT_EQ(irq("USART2"), 28);
}

}  // namespace
