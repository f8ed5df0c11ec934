// The register-level HAL against the chip models: what the reference
// manual makes the hardware refuse, wait for or time out on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Board_Functions.h"
#include "board/board.h"
#include "hal.h"
#include "main.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;

std::string violations(const sim::Mcu& m) {
  std::string all;
  for (const auto& v : m.bus_violations()) all += v.what + "\n";
  return all;
}

bool recorded(const sim::Mcu& m, const std::string& text) { return violations(m).find(text) != std::string::npos; }

void wait_for(const HostReg& reg, uint32_t bit) {
  while (!(READ_REG(reg) & bit)) hal_wait_hint();
}

struct RunCase {
  const char* name;
  const char* patch;
  friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class CleanRun : public ::testing::TestWithParam<RunCase> {};

// Set-up and cycles; with mains lost and back, also the clock set-up the
// mains line's interrupt runs.
TEST_P(CleanRun, MakesNoAccessTheChipRefuses) {
  sim::Board board(sim::Scenario::defaults().with(GetParam().patch));
  board.power_on();
  auto r = board.run_for(30 * kSec);
  EXPECT_EQ(r.reason, sim::StopReason::Limit) << r.message;
  EXPECT_EQ(violations(board.mcu()), "");
}

INSTANTIATE_TEST_SUITE_P(
    RegisterHal, CleanRun,
    ::testing::Values(RunCase{"mains_present", "{}"},
                      RunCase{"mains_lost_and_back", R"({"supply":{"mains_outages":[{"at":"12s","for":"8s"}]}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Clocks --------------------------------------------------------------

TEST(Clocks, OscillatorsAreReadyOnlyAfterTheirStartUpTime) {
  sim::Board board;
  auto& m = board.mcu();
  sim::Nanos hse = 0, pll = 0, lse = 0;
  bool ready_at_once = true;
  ASSERT_TRUE(test::runs(board, [&] {
    RCC->APB1ENR = READ_REG(RCC->APB1ENR) | RCC_APB1ENR_PWREN;
    sim::Nanos t0 = m.now();
    RCC->CR = READ_REG(RCC->CR) | RCC_CR_HSEON;
    ready_at_once = READ_REG(RCC->CR) & RCC_CR_HSERDY;
    wait_for(RCC->CR, RCC_CR_HSERDY);
    hse = m.now() - t0;
    RCC->CFGR = RCC_CFGR_PLLSRC_HSE | RCC_PLL_MUL6;
    t0 = m.now();
    RCC->CR = READ_REG(RCC->CR) | RCC_CR_PLLON;
    wait_for(RCC->CR, RCC_CR_PLLRDY);
    pll = m.now() - t0;
    PWR->CR = PWR_CR_DBP;
    t0 = m.now();
    RCC->BDCR = READ_REG(RCC->BDCR) | RCC_BDCR_LSEON;
    wait_for(RCC->BDCR, RCC_BDCR_LSERDY);
    lse = m.now() - t0;
  }));
  EXPECT_FALSE(ready_at_once);
  EXPECT_GE(hse, sim::Rcc::kHseStartup);
  EXPECT_LT(hse, sim::Rcc::kHseStartup + 10 * kUs);
  EXPECT_GE(pll, sim::Rcc::kPllLock);
  EXPECT_LT(pll, sim::Rcc::kPllLock + 10 * kUs);
  EXPECT_GE(lse, sim::Rcc::kLseStartup);
  EXPECT_LT(lse, sim::Rcc::kLseStartup + 10 * kUs);
  EXPECT_EQ(violations(m), "");
}

struct MissingCrystalCase {
  const char* name;
  const char* patch;
  uint32_t oscillator;
  uint32_t timeout_ms;
  friend void PrintTo(const MissingCrystalCase& c, std::ostream* os) { *os << c.name; }
};

class MissingCrystal : public ::testing::TestWithParam<MissingCrystalCase> {};

TEST_P(MissingCrystal, OscConfigTimesOutOnTheTick) {
  const auto& c = GetParam();
  sim::Board board(sim::Scenario::defaults().with(c.patch));
  HAL_StatusTypeDef status = HAL_OK;
  uint32_t waited = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    HAL_Init();
    RCC_OscInitTypeDef osc = {};
    osc.OscillatorType = c.oscillator;
    osc.HSEState = RCC_HSE_ON;
    osc.LSEState = RCC_LSE_ON;
    uint32_t t0 = HAL_GetTick();
    status = HAL_RCC_OscConfig(&osc);
    waited = HAL_GetTick() - t0;
  }));
  EXPECT_EQ(status, HAL_TIMEOUT);
  EXPECT_GE(waited, c.timeout_ms);
  EXPECT_LE(waited, c.timeout_ms + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, MissingCrystal,
    ::testing::Values(MissingCrystalCase{"hse", R"({"mcu":{"hse_crystal":false}})", RCC_OSCILLATORTYPE_HSE, 100},
                      MissingCrystalCase{"lse", R"({"mcu":{"lse_crystal":false}})", RCC_OSCILLATORTYPE_LSE, 5000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Clocks, SetUpRunsAtFortyEightMegahertzAndTheHalReadsItBack) {
  sim::Board board;
  auto& m = board.mcu();
  uint32_t sysclk = 0, hclk = 0, pclk = 0, core = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    HAL_Init();
    SystemClock_Config();
    sysclk = HAL_RCC_GetSysClockFreq();
    hclk = HAL_RCC_GetHCLKFreq();
    pclk = HAL_RCC_GetPCLK1Freq();
    core = SystemCoreClock;
  }));
  EXPECT_EQ(m.rcc.sysclk_source(), sim::SysClkSource::Pll);
  for (uint32_t hz : {sysclk, hclk, pclk, core, m.rcc.hclk_hz()}) EXPECT_EQ(hz, 48000000u);
  EXPECT_EQ(m.flash.latency(), 1u);
  EXPECT_TRUE(m.rcc.lse_running());
  EXPECT_EQ(m.systick.reload(), 47999u) << "1 ms at 48 MHz";
  EXPECT_EQ(violations(m), "");
}

TEST(Clocks, TooFewFlashWaitStatesAndLockedRegistersAreRecorded) {
  sim::Board board;
  auto& m = board.mcu();
  HAL_StatusTypeDef pll_change = HAL_OK;
  ASSERT_TRUE(test::returns(board, [&] {
    HAL_Init();
    SystemClock_Config();
    FLASH->ACR = READ_REG(FLASH->ACR) & ~FLASH_ACR_LATENCY;
    // The PLL drives the system clock: other settings are refused.
    RCC_OscInitTypeDef osc = {};
    osc.PLL.PLLState = RCC_PLL_ON;
    osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
    osc.PLL.PLLMUL = RCC_PLL_MUL4;
    pll_change = HAL_RCC_OscConfig(&osc);
    RCC->CFGR = READ_REG(RCC->CFGR) & ~RCC_CFGR_PLLMUL;
    PWR->CR = 0;  // no backup-domain access
    RCC->BDCR = 0;
  }));
  EXPECT_EQ(pll_change, HAL_ERROR);
  EXPECT_TRUE(recorded(m, "zero wait states")) << violations(m);
  EXPECT_TRUE(recorded(m, "PLL source or multiplier written while the PLL is on")) << violations(m);
  EXPECT_TRUE(recorded(m, "without backup-domain access")) << violations(m);
  EXPECT_EQ(m.rcc.sysclk_hz(), 48000000u);
  EXPECT_TRUE(m.rcc.lse_running()) << "the refused BDCR write left the LSE on";
}

// ---- Interrupt controller ------------------------------------------------

TEST(InterruptController, PrioritiesAndEnablesLandInTheCoreRegisters) {
  sim::Board board;
  auto& m = board.mcu();
  ASSERT_TRUE(test::runs(board, [] {
    HAL_Init();  // SysTick priority 3 in SHPR3
    HAL_NVIC_SetPriority(TIM6_IRQn, 2, 0);
    HAL_NVIC_SetPriority(USART2_IRQn, 1, 0);
    HAL_NVIC_EnableIRQ(TIM6_IRQn);
    HAL_NVIC_EnableIRQ(USART2_IRQn);
    HAL_NVIC_DisableIRQ(USART2_IRQn);
  }));
  EXPECT_EQ(m.nvic.priority(sim::Nvic::kSysTick), 3);
  EXPECT_EQ(m.nvic.priority(TIM6_IRQn), 2);
  EXPECT_EQ(m.nvic.priority(USART2_IRQn), 1);
  EXPECT_TRUE(m.nvic.is_enabled(TIM6_IRQn));
  EXPECT_FALSE(m.nvic.is_enabled(USART2_IRQn));
  // IRQ 17 is byte 1 of IPR4, IRQ 28 byte 0 of IPR7; priorities sit in bits 7:6.
  EXPECT_EQ(m.bus_read(HAL_BASE_NVIC + 0x300 + 4 * 4, 4), 2u << 14);
  EXPECT_EQ(m.bus_read(HAL_BASE_NVIC + 0x300 + 7 * 4, 4), 1u << 6);
  EXPECT_EQ(m.bus_read(HAL_BASE_SCB + 0x20, 4) >> 24, 3u << 6);
  EXPECT_EQ(violations(m), "");
}

// ---- RTC -----------------------------------------------------------------

TEST(Rtc, RefusesWritesWithoutTheKeyAndOutsideInitialisationMode) {
  sim::Board board;
  auto& m = board.mcu();
  size_t after_no_key = 0, after_outside_init = 0, after_wrong_key = 0;
  uint32_t tr = 0;
  bool initf_without_key = true;
  ASSERT_TRUE(test::returns(board, [&] {
    HAL_Init();
    SystemClock_Config();
    __HAL_RCC_RTC_ENABLE();
    RTC->ISR = 0xFFFFFFFF;  // INIT without the key
    HAL_Delay(1);
    initf_without_key = READ_REG(RTC->ISR) & RTC_ISR_INITF;
    after_no_key = m.bus_violations().size();
    RTC->WPR = RTC_WPR_KEY1;
    RTC->WPR = RTC_WPR_KEY2;
    RTC->TR = 0x00123456;  // outside init mode
    after_outside_init = m.bus_violations().size();
    RTC->ISR = 0xFFFFFFFF;
    wait_for(RTC->ISR, RTC_ISR_INITF);
    RTC->TR = 0x00123456;
    RTC->ISR = READ_REG(RTC->ISR) & ~RTC_ISR_INIT;
    RTC->WPR = RTC_WPR_KEY1;
    RTC->WPR = 0x54;  // a wrong second key locks again
    RTC->CR = RTC_CR_ALRAE;
    after_wrong_key = m.bus_violations().size();
    tr = READ_REG(RTC->TR);
    (void)READ_REG(RTC->DR);
  }));
  EXPECT_FALSE(initf_without_key);
  EXPECT_EQ(after_no_key, 1u);
  EXPECT_EQ(after_outside_init, 2u);
  EXPECT_EQ(after_wrong_key, 3u);
  EXPECT_EQ(tr, 0x00123456u);
  EXPECT_EQ(m.rtc.now().hour, 12);
  EXPECT_TRUE(recorded(m, "without the key sequence")) << violations(m);
  EXPECT_TRUE(recorded(m, "only in initialisation mode")) << violations(m);
}

TEST(Rtc, TimeReadHoldsTheDateUntilTheDateIsRead) {
  sim::Board board;
  RTC_TimeTypeDef t{};
  RTC_DateTypeDef d{};
  uint32_t held_tr = 0, fresh_tr = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    t.Hours = 0x23;
    t.Minutes = 0x59;
    t.Seconds = 0x59;
    HAL_RTC_SetTime(&hrtc, &t, RTC_FORMAT_BCD);
    (void)READ_REG(RTC->TR);  // holds the shadow registers
    HAL_Delay(1500);          // the calendar passes midnight meanwhile
    held_tr = READ_REG(RTC->TR);
    (void)READ_REG(RTC->DR);  // releases them
    fresh_tr = READ_REG(RTC->TR);
    (void)READ_REG(RTC->DR);
    HAL_RTC_GetTime(&hrtc, &t, RTC_FORMAT_BIN);
    HAL_RTC_GetDate(&hrtc, &d, RTC_FORMAT_BIN);
  }));
  EXPECT_EQ(held_tr, 0x00235959u);
  EXPECT_EQ(fresh_tr, 0x00000000u);
  EXPECT_EQ(d.Date, 23) << "22 August became 23 August at midnight";
  EXPECT_EQ(t.Hours, 0);
}

// Alarm A fires at the first second whose unmasked fields match: the
// search that finds it agrees with trying every second in turn.
TEST(Rtc, AlarmSearchFindsTheFirstMatchingSecond) {
  using sim::Rtc;
  auto reference = [](uint32_t alrmar, int64_t after, int weekday_at_zero) -> int64_t {
    auto bcd = [](uint32_t v) { return static_cast<int>((v >> 4) * 10 + (v & 0xF)); };
    for (int64_t k = 1; k <= 86400LL * 62; ++k) {
      sim::CalendarTime c = Rtc::from_seconds(after + k, weekday_at_zero);
      if (!(alrmar & 0x80u) && bcd(alrmar & 0x7Fu) != c.second) continue;
      if (!(alrmar & 0x8000u) && bcd((alrmar >> 8) & 0x7Fu) != c.minute) continue;
      if (!(alrmar & 0x800000u) && bcd((alrmar >> 16) & 0x3Fu) != c.hour) continue;
      if (!(alrmar & 0x80000000u)) {
        int want = bcd((alrmar >> 24) & 0x3Fu);
        if ((alrmar & 0x40000000u) ? (want & 0xF) != c.weekday : want != c.day) continue;
      }
      return after + k;
    }
    return -1;
  };
  const uint32_t alarms[] = {
      0x80000000u | 0x00061500u,  // daily at 06:15:00
      0x80000000u | 0x00235959u,  // daily, the last second of the day
      0x80808080u,                // every second
      0x80800030u,                // every minute at :30
      0x80000000u | 0x8000u | 0x00120007u,  // at 12:xx:07
      0x31000000u | 0x00000000u,  // the 31st at midnight: skips shorter months
      0x29000000u | 0x00010203u,  // 29th: February only in a leap year
      0x43000000u | 0x00220000u,  // Wednesdays at 22:00:00
  };
  const int64_t starts[] = {0, 86399, 86400LL * 59 + 3600, 86400LL * 9555 + 43210, 86400LL * 1154 + 86395};
  for (uint32_t a : alarms)
    for (int64_t s : starts)
      EXPECT_EQ(Rtc::next_alarm(a, s, 6), reference(a, s, 6)) << std::hex << "ALRMAR 0x" << a << std::dec
                                                              << " after second " << s;
  // An hour that does not exist, a minute that is no BCD value: never.
  for (uint32_t a : {0x80000000u | 0x00250000u, 0x80000000u | 0x00007F00u}) EXPECT_EQ(Rtc::next_alarm(a, 0, 6), -1);
}

// ---- ADC -----------------------------------------------------------------

TEST(Adc, ConversionTakesItsSamplingTimeAndReadsTheInput) {
  sim::Board board;
  auto& m = board.mcu();
  m.adc.set_input(0, 1.65);
  sim::Nanos took = 0;
  uint32_t value = 0;
  HAL_StatusTypeDef polled = HAL_ERROR;
  ASSERT_TRUE(test::runs(board, [&] {
    HAL_Init();
    SystemClock_Config();
    MX_ADC_Init();
    HAL_ADC_Start(&hadc);
    sim::Nanos t0 = m.now();
    polled = HAL_ADC_PollForConversion(&hadc, 50);
    took = m.now() - t0;
    value = HAL_ADC_GetValue(&hadc);
    HAL_ADC_Stop(&hadc);
  }));
  EXPECT_EQ(polled, HAL_OK);
  EXPECT_EQ(value, 2048u);
  // 239.5 + 12.5 cycles of the 14 MHz HSI14: 18 us.
  EXPECT_GE(took, 17 * kUs);
  EXPECT_LE(took, 19 * kUs);
  EXPECT_EQ(m.adc.conversions(), 1u);
  EXPECT_EQ(violations(m), "");
}

TEST(Adc, ConversionNeedsEnableAndCalibrationAndTheAdcClock) {
  sim::Board board;
  auto& m = board.mcu();
  uint32_t isr_without_enable = 0;
  HAL_StatusTypeDef without_clock = HAL_OK;
  ASSERT_TRUE(test::returns(board, [&] {
    HAL_Init();
    __HAL_RCC_ADC1_CLK_ENABLE();
    ADC1->CHSELR = 1;
    ADC1->CR = ADC_CR_ADSTART;  // not enabled
    HAL_Delay(1);
    isr_without_enable = READ_REG(ADC1->ISR);
    // Enabled but never calibrated: the conversion runs, and is recorded.
    RCC->CR2 = RCC_CR2_HSI14ON;
    wait_for(RCC->CR2, RCC_CR2_HSI14RDY);
    ADC1->CR = ADC_CR_ADEN;
    wait_for(ADC1->ISR, ADC_ISR_ADRDY);
    ADC1->CR = READ_REG(ADC1->CR) | ADC_CR_ADSTART;
    wait_for(ADC1->ISR, ADC_ISR_EOC);
    (void)READ_REG(ADC1->DR);
    ADC1->CR = READ_REG(ADC1->CR) | ADC_CR_ADDIS;
    // Without the HSI14 the ADC never becomes ready: the HAL gives up.
    RCC->CR2 = 0;
    hadc.Instance = ADC1;
    hadc.Init.ClockPrescaler = ADC_CLOCK_ASYNC_DIV1;
    without_clock = HAL_ADC_Init(&hadc);
  }));
  EXPECT_EQ(isr_without_enable & ADC_ISR_EOC, 0u);
  EXPECT_TRUE(recorded(m, "ADSTART set before the ADC is enabled")) << violations(m);
  EXPECT_TRUE(recorded(m, "without a calibration")) << violations(m);
  EXPECT_EQ(m.adc.conversions(), 1u);
  EXPECT_EQ(without_clock, HAL_ERROR);
}

// ---- STOP mode -----------------------------------------------------------

TEST(StopMode, AlarmWakesTheBoardOnTheHsiWithTheClocksHaltedMeanwhile) {
  sim::Board board;
  auto& m = board.mcu();
  m.gpioc.drive(13, sim::Drive::High);  // key released
  m.gpioc.drive(1, sim::Drive::High);   // mains present
  uint32_t clock_after = 0, clock_configured = 0, scr_after = 0;
  uint64_t tim6_during_stop = 0;
  sim::Nanos slept = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    RTC_TimeTypeDef t{};
    t.Hours = 0x11;
    t.Minutes = 0x05;
    t.Seconds = 0x45;
    HAL_RTC_SetTime(&hrtc, &t, RTC_FORMAT_BCD);
    uint64_t tim6 = m.tim6.update_events();
    sim::Nanos t0 = m.now();
    HAL_SuspendTick();
    HAL_PWR_EnterSTOPMode(PWR_MAINREGULATOR_ON, PWR_STOPENTRY_WFI);
    slept = m.now() - t0;
    tim6_during_stop = m.tim6.update_events() - tim6;
    clock_after = m.rcc.sysclk_hz();
    scr_after = READ_REG(SCB->SCR);
    SystemClock_Config();
    HAL_ResumeTick();
    clock_configured = m.rcc.sysclk_hz();
  }));
  EXPECT_EQ(m.rtc.alarms_fired(), 1u);
  EXPECT_GE(slept, 4 * kSec);
  EXPECT_LE(slept, 5 * kSec + 10 * kMs);
  EXPECT_LE(tim6_during_stop, 2u) << "the timers halt in STOP mode";
  EXPECT_EQ(clock_after, 8000000u);
  EXPECT_EQ(scr_after & SCB_SCR_SLEEPDEEP, 0u);
  EXPECT_EQ(clock_configured, 48000000u);
  EXPECT_EQ(violations(m), "");
}

TEST(StopMode, WfiWithoutSleepDeepKeepsTheClocksRunning) {
  sim::Board board;
  auto& m = board.mcu();
  uint32_t clock_after = 0;
  uint64_t tim6_during_sleep = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    uint64_t tim6 = m.tim6.update_events();
    __WFI();  // woken by the next timer tick
    tim6_during_sleep = m.tim6.update_events() - tim6;
    clock_after = m.rcc.sysclk_hz();
  }));
  EXPECT_LE(tim6_during_sleep, 1u);
  EXPECT_EQ(clock_after, 48000000u);
}

}  // namespace
