// The chip's register blocks and interrupt numbers as the HAL and the vector
// table use them, checked against the maker's register description (kept in
// the repository): every block's base address, every register's offset, and
// every interrupt's vector number.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <pugixml.hpp>
#include <string>

#include "hal.h"
#include "hal_vectors.h"
#include "irq_numbers.h"

#ifndef SVD_PATH
#error "SVD_PATH must name the register description"
#endif

namespace {

class Svd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loaded = static_cast<bool>(doc.load_file(SVD_PATH));
  }
  void SetUp() override { ASSERT_TRUE(loaded) << "cannot read " << SVD_PATH; }

  static pugi::xml_node peripheral(const std::string& name) {
    return doc.select_node(("//peripheral[name='" + name + "']").c_str()).node();
  }
  static uint64_t number(const char* text) { return std::stoull(text, nullptr, 0); }

  static int64_t base(const std::string& name) {
    auto p = peripheral(name);
    return p ? static_cast<int64_t>(number(p.child_value("baseAddress"))) : -1;
  }

  // Offset of a register; derived peripherals share the registers of their origin.
  static int64_t offset(const std::string& periph, const std::string& reg) {
    pugi::xml_node p = peripheral(periph);
    if (auto from = p.attribute("derivedFrom")) p = peripheral(from.value());
    auto r = p.select_node(("registers/register[name='" + reg + "']").c_str()).node();
    return r ? static_cast<int64_t>(number(r.child_value("addressOffset"))) : -1;
  }

  static int64_t svd_irq(const std::string& name) {
    auto n = doc.select_node(("//interrupt[name='" + name + "']").c_str()).node();
    return n ? static_cast<int64_t>(number(n.child_value("value"))) : -1;
  }

  static pugi::xml_document doc;
  static bool loaded;
};
pugi::xml_document Svd::doc;
bool Svd::loaded = false;

// Our block names where the description spells them otherwise.
std::string svd_block(const std::string& ours) {
  static const std::map<std::string, std::string> aliases = {
      {"ADC1", "ADC"}, {"FLASH", "Flash"}, {"SYSTICK", "STK"}};
  auto it = aliases.find(ours);
  return it == aliases.end() ? ours : it->second;
}

TEST_F(Svd, EveryBlockOfTheMemoryMapSitsAtItsBaseAddress) {
  int checked = 0;
#define CHECK_BASE(name, type, addr)                                                     \
  {                                                                                      \
    std::string ours = #name;                                                            \
    if (ours == "DMA1_Channel3")                                                         \
      EXPECT_EQ(base("DMA1") + offset("DMA1", "CCR3"), static_cast<int64_t>(addr)) << ours; \
    else                                                                                 \
      EXPECT_EQ(base(svd_block(ours)), static_cast<int64_t>(addr)) << ours;              \
    ++checked;                                                                           \
  }
  HAL_REGISTER_BLOCKS(CHECK_BASE)
#undef CHECK_BASE
  EXPECT_GT(checked, 20);
}

TEST_F(Svd, EveryRegisterOfTheBlocksAtItsOffset) {
  struct Case {
    const char* periph;
    const char* reg;
    std::size_t ours;
  };
  // Each layout against the fullest peripheral of its kind.
#define R(periph, type, field, reg) {periph, reg, offsetof(type, field)}
  const Case cases[] = {
      R("GPIOA", GPIO_TypeDef, MODER, "MODER"), R("GPIOA", GPIO_TypeDef, OTYPER, "OTYPER"),
      R("GPIOA", GPIO_TypeDef, OSPEEDR, "OSPEEDR"), R("GPIOA", GPIO_TypeDef, PUPDR, "PUPDR"),
      R("GPIOA", GPIO_TypeDef, IDR, "IDR"), R("GPIOA", GPIO_TypeDef, ODR, "ODR"),
      R("GPIOA", GPIO_TypeDef, BSRR, "BSRR"), R("GPIOA", GPIO_TypeDef, LCKR, "LCKR"),
      R("GPIOA", GPIO_TypeDef, AFR[0], "AFRL"), R("GPIOA", GPIO_TypeDef, AFR[1], "AFRH"),
      R("GPIOA", GPIO_TypeDef, BRR, "BRR"),

      R("TIM1", TIM_TypeDef, CR1, "CR1"), R("TIM1", TIM_TypeDef, CR2, "CR2"), R("TIM1", TIM_TypeDef, SMCR, "SMCR"),
      R("TIM1", TIM_TypeDef, DIER, "DIER"), R("TIM1", TIM_TypeDef, SR, "SR"), R("TIM1", TIM_TypeDef, EGR, "EGR"),
      R("TIM1", TIM_TypeDef, CCMR1, "CCMR1_Output"), R("TIM1", TIM_TypeDef, CCMR2, "CCMR2_Output"),
      R("TIM1", TIM_TypeDef, CCER, "CCER"), R("TIM1", TIM_TypeDef, CNT, "CNT"), R("TIM1", TIM_TypeDef, PSC, "PSC"),
      R("TIM1", TIM_TypeDef, ARR, "ARR"), R("TIM1", TIM_TypeDef, RCR, "RCR"), R("TIM1", TIM_TypeDef, CCR1, "CCR1"),
      R("TIM1", TIM_TypeDef, CCR2, "CCR2"), R("TIM1", TIM_TypeDef, CCR3, "CCR3"),
      R("TIM1", TIM_TypeDef, CCR4, "CCR4"), R("TIM1", TIM_TypeDef, BDTR, "BDTR"), R("TIM1", TIM_TypeDef, DCR, "DCR"),
      R("TIM1", TIM_TypeDef, DMAR, "DMAR"), R("TIM6", TIM_TypeDef, CNT, "CNT"), R("TIM6", TIM_TypeDef, ARR, "ARR"),

      R("USART1", USART_TypeDef, CR1, "CR1"), R("USART1", USART_TypeDef, CR2, "CR2"),
      R("USART1", USART_TypeDef, CR3, "CR3"), R("USART1", USART_TypeDef, BRR, "BRR"),
      R("USART1", USART_TypeDef, GTPR, "GTPR"), R("USART1", USART_TypeDef, RTOR, "RTOR"),
      R("USART1", USART_TypeDef, RQR, "RQR"), R("USART1", USART_TypeDef, ISR, "ISR"),
      R("USART1", USART_TypeDef, ICR, "ICR"), R("USART1", USART_TypeDef, RDR, "RDR"),
      R("USART1", USART_TypeDef, TDR, "TDR"),

      R("I2C1", I2C_TypeDef, CR1, "CR1"), R("I2C1", I2C_TypeDef, CR2, "CR2"), R("I2C1", I2C_TypeDef, OAR1, "OAR1"),
      R("I2C1", I2C_TypeDef, OAR2, "OAR2"), R("I2C1", I2C_TypeDef, TIMINGR, "TIMINGR"),
      R("I2C1", I2C_TypeDef, TIMEOUTR, "TIMEOUTR"), R("I2C1", I2C_TypeDef, ISR, "ISR"),
      R("I2C1", I2C_TypeDef, ICR, "ICR"), R("I2C1", I2C_TypeDef, PECR, "PECR"), R("I2C1", I2C_TypeDef, RXDR, "RXDR"),
      R("I2C1", I2C_TypeDef, TXDR, "TXDR"),

      R("SPI1", SPI_TypeDef, CR1, "CR1"), R("SPI1", SPI_TypeDef, CR2, "CR2"), R("SPI1", SPI_TypeDef, SR, "SR"),
      R("SPI1", SPI_TypeDef, DR, "DR"), R("SPI1", SPI_TypeDef, CRCPR, "CRCPR"),
      R("SPI1", SPI_TypeDef, RXCRCR, "RXCRCR"), R("SPI1", SPI_TypeDef, TXCRCR, "TXCRCR"),

      R("ADC", ADC_TypeDef, ISR, "ISR"), R("ADC", ADC_TypeDef, IER, "IER"), R("ADC", ADC_TypeDef, CR, "CR"),
      R("ADC", ADC_TypeDef, CFGR1, "CFGR1"), R("ADC", ADC_TypeDef, CFGR2, "CFGR2"),
      R("ADC", ADC_TypeDef, SMPR, "SMPR"), R("ADC", ADC_TypeDef, TR, "TR"), R("ADC", ADC_TypeDef, CHSELR, "CHSELR"),
      R("ADC", ADC_TypeDef, DR, "DR"), R("ADC", ADC_TypeDef, CCR, "CCR"),

      R("RTC", RTC_TypeDef, TR, "TR"), R("RTC", RTC_TypeDef, DR, "DR"), R("RTC", RTC_TypeDef, CR, "CR"),
      R("RTC", RTC_TypeDef, ISR, "ISR"), R("RTC", RTC_TypeDef, PRER, "PRER"), R("RTC", RTC_TypeDef, ALRMAR, "ALRMAR"),
      R("RTC", RTC_TypeDef, WPR, "WPR"), R("RTC", RTC_TypeDef, SSR, "SSR"), R("RTC", RTC_TypeDef, SHIFTR, "SHIFTR"),
      R("RTC", RTC_TypeDef, TSTR, "TSTR"), R("RTC", RTC_TypeDef, TSDR, "TSDR"), R("RTC", RTC_TypeDef, TSSSR, "TSSSR"),
      R("RTC", RTC_TypeDef, CALR, "CALR"), R("RTC", RTC_TypeDef, TAFCR, "TAFCR"),
      R("RTC", RTC_TypeDef, ALRMASSR, "ALRMASSR"), R("RTC", RTC_TypeDef, BKP0R, "BKP0R"),
      R("RTC", RTC_TypeDef, BKP1R, "BKP1R"), R("RTC", RTC_TypeDef, BKP2R, "BKP2R"),
      R("RTC", RTC_TypeDef, BKP3R, "BKP3R"), R("RTC", RTC_TypeDef, BKP4R, "BKP4R"),

      R("RCC", RCC_TypeDef, CR, "CR"), R("RCC", RCC_TypeDef, CFGR, "CFGR"), R("RCC", RCC_TypeDef, CIR, "CIR"),
      R("RCC", RCC_TypeDef, APB2RSTR, "APB2RSTR"), R("RCC", RCC_TypeDef, APB1RSTR, "APB1RSTR"),
      R("RCC", RCC_TypeDef, AHBENR, "AHBENR"), R("RCC", RCC_TypeDef, APB2ENR, "APB2ENR"),
      R("RCC", RCC_TypeDef, APB1ENR, "APB1ENR"), R("RCC", RCC_TypeDef, BDCR, "BDCR"),
      R("RCC", RCC_TypeDef, CSR, "CSR"), R("RCC", RCC_TypeDef, AHBRSTR, "AHBRSTR"),
      R("RCC", RCC_TypeDef, CFGR2, "CFGR2"), R("RCC", RCC_TypeDef, CFGR3, "CFGR3"), R("RCC", RCC_TypeDef, CR2, "CR2"),

      R("PWR", PWR_TypeDef, CR, "CR"), R("PWR", PWR_TypeDef, CSR, "CSR"),

      R("EXTI", EXTI_TypeDef, IMR, "IMR"), R("EXTI", EXTI_TypeDef, EMR, "EMR"), R("EXTI", EXTI_TypeDef, RTSR, "RTSR"),
      R("EXTI", EXTI_TypeDef, FTSR, "FTSR"), R("EXTI", EXTI_TypeDef, SWIER, "SWIER"),
      R("EXTI", EXTI_TypeDef, PR, "PR"),

      R("SYSCFG", SYSCFG_TypeDef, CFGR1, "CFGR1"), R("SYSCFG", SYSCFG_TypeDef, EXTICR[0], "EXTICR1"),
      R("SYSCFG", SYSCFG_TypeDef, EXTICR[1], "EXTICR2"), R("SYSCFG", SYSCFG_TypeDef, EXTICR[2], "EXTICR3"),
      R("SYSCFG", SYSCFG_TypeDef, EXTICR[3], "EXTICR4"), R("SYSCFG", SYSCFG_TypeDef, CFGR2, "CFGR2"),

      R("Flash", FLASH_TypeDef, ACR, "ACR"), R("Flash", FLASH_TypeDef, KEYR, "KEYR"),
      R("Flash", FLASH_TypeDef, OPTKEYR, "OPTKEYR"), R("Flash", FLASH_TypeDef, SR, "SR"),
      R("Flash", FLASH_TypeDef, CR, "CR"), R("Flash", FLASH_TypeDef, AR, "AR"), R("Flash", FLASH_TypeDef, OBR, "OBR"),
      R("Flash", FLASH_TypeDef, WRPR, "WRPR"),

      R("DMA1", DMA_TypeDef, ISR, "ISR"), R("DMA1", DMA_TypeDef, IFCR, "IFCR"),

      R("STK", SysTick_TypeDef, CTRL, "CSR"), R("STK", SysTick_TypeDef, LOAD, "RVR"),
      R("STK", SysTick_TypeDef, VAL, "CVR"), R("STK", SysTick_TypeDef, CALIB, "CALIB"),

      R("NVIC", NVIC_TypeDef, ISER, "ISER"), R("NVIC", NVIC_TypeDef, ICER, "ICER"),
      R("NVIC", NVIC_TypeDef, ISPR, "ISPR"), R("NVIC", NVIC_TypeDef, ICPR, "ICPR"),
      R("NVIC", NVIC_TypeDef, IPR[0], "IPR0"), R("NVIC", NVIC_TypeDef, IPR[7], "IPR7"),

      R("SCB", SCB_TypeDef, CPUID, "CPUID"), R("SCB", SCB_TypeDef, ICSR, "ICSR"),
      R("SCB", SCB_TypeDef, AIRCR, "AIRCR"), R("SCB", SCB_TypeDef, SCR, "SCR"), R("SCB", SCB_TypeDef, CCR, "CCR"),
      R("SCB", SCB_TypeDef, SHPR[0], "SHPR2"), R("SCB", SCB_TypeDef, SHPR[1], "SHPR3"),
  };
#undef R
  for (const auto& c : cases)
    EXPECT_EQ(offset(c.periph, c.reg), static_cast<int64_t>(c.ours)) << c.periph << "." << c.reg;

  // A DMA channel block repeats the channel registers from CCRn on.
  const std::size_t ccr3 = static_cast<std::size_t>(offset("DMA1", "CCR3"));
  EXPECT_EQ(offset("DMA1", "CNDTR3"), static_cast<int64_t>(ccr3 + offsetof(DMA_Channel_TypeDef, CNDTR)));
  EXPECT_EQ(offset("DMA1", "CPAR3"), static_cast<int64_t>(ccr3 + offsetof(DMA_Channel_TypeDef, CPAR)));
  EXPECT_EQ(offset("DMA1", "CMAR3"), static_cast<int64_t>(ccr3 + offsetof(DMA_Channel_TypeDef, CMAR)));
  // The description leaves out SHCSR, which the ARMv6-M architecture places
  // at 0xE000ED24, right after SHPR3.
  EXPECT_EQ(offsetof(SCB_TypeDef, SHCSR), 0x24u);
}

// Our interrupt names where the description spells them otherwise.
std::string svd_interrupt(std::string ours) {
  ours = ours.substr(0, ours.size() - 5);  // without "_IRQn"
  static const std::map<std::string, std::string> aliases = {
      {"ADC1", "ADC"},
      {"DMA1_Channel1", "DMA1_CH1"},
      {"DMA1_Channel2_3", "DMA1_CH2_3"},
      {"DMA1_Channel4_5", "DMA1_CH4_5"},
      {"USART3_4", "USART3_4_5_6"}};
  auto it = aliases.find(ours);
  return it == aliases.end() ? ours : it->second;
}

TEST_F(Svd, EveryVectorOfTheTableHasTheChipsInterruptNumber) {
  // The core's own exceptions, from the ARMv6-M architecture.
  const std::map<std::string, int> exceptions = {{"NonMaskableInt_IRQn", -14}, {"HardFault_IRQn", -13},
                                                 {"SVC_IRQn", -5},           {"PendSV_IRQn", -2},
                                                 {"SysTick_IRQn", -1}};
  int checked = 0;
#define CHECK_IRQ(irq, handler)                                                         \
  {                                                                                     \
    std::string name = #irq;                                                            \
    if (irq < 0) {                                                                      \
      EXPECT_EQ(exceptions.at(name), irq) << name;                                      \
    } else if (name == "TIM7_IRQn") {                                                   \
      /* RM0360's vector table: TIM7 at 18 on the STM32F070xB; the description, */    \
      /* written for the whole line, has no TIM7 interrupt. */                          \
      EXPECT_EQ(svd_irq(name.substr(0, 4)), -1);                                            \
      EXPECT_EQ(irq, 18);                                                               \
    } else {                                                                            \
      EXPECT_EQ(svd_irq(svd_interrupt(name)), irq) << name;                                 \
    }                                                                                   \
    ++checked;                                                                          \
  }
  HAL_VECTORS(CHECK_IRQ)
#undef CHECK_IRQ
  EXPECT_EQ(checked, 33);
}

// The numbers the simulated board's models raise, read from the reference
// manual apart from the HAL's list.
TEST_F(Svd, TheModelsRaiseTheChipsInterruptNumbers) {
  const std::map<std::string, int> raised = {
      {"RTC", sim::irq::kRtc},         {"EXTI0_1", sim::irq::kExti0_1}, {"EXTI2_3", sim::irq::kExti2_3},
      {"EXTI4_15", sim::irq::kExti4_15}, {"TIM1_BRK_UP_TRG_COM", sim::irq::kTim1BrkUpTrgCom},
      {"TIM6", sim::irq::kTim6},   {"TIM14", sim::irq::kTim14},     {"I2C1", sim::irq::kI2c1},
      {"I2C2", sim::irq::kI2c2},       {"SPI1", sim::irq::kSpi1},       {"SPI2", sim::irq::kSpi2},
      {"USART1", sim::irq::kUsart1},   {"USART2", sim::irq::kUsart2}};
  for (const auto& [name, irq] : raised) EXPECT_EQ(svd_irq(name), irq) << name;
  EXPECT_EQ(sim::irq::kTim7, 18);  // not in the description (see above)
}

}  // namespace
