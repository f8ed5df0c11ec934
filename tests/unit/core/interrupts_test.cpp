// Time bases, serial framing, the delay counter, the SD down-counters and the
// external lines, run on the simulated board against the firmware's handlers.
#include <gtest/gtest.h>

#include <string>

#include "Board_Functions.h"
#include "board/board.h"
#include "unit/board_fixture.h"
#include "unit/core/serial_feeder.h"
#include "eg21_functions.h"
#include "stm32f0xx_it.h"
#include "variables.h"
#include "wifi_functions.h"

namespace {

using sim::kMs;
using sim::kSec;
using sim::kUs;

// A configured board whose processor runs `body` after the set-up sequence.
::testing::AssertionResult run_configured(sim::Board& board, std::function<void()> body) {
  return test::runs(board, [&] {
    main_function();
    body();
  });
}

TEST(TimeBases, MillisecondTimersAndMicrosecondCounter) {
  sim::Board board;
  auto& m = board.mcu();
  uint64_t tim6 = 0, tim7 = 0, tim14 = 0;
  uint32_t cnt_a = 0, cnt_b = 0;
  ASSERT_TRUE(run_configured(board, [&] {
    tim6 = m.tim6.update_events();
    tim7 = m.tim7.update_events();
    tim14 = m.tim14.update_events();
    HAL_Delay(1000);
    tim6 = m.tim6.update_events() - tim6;
    tim7 = m.tim7.update_events() - tim7;
    tim14 = m.tim14.update_events() - tim14;
    cnt_a = READ_REG(TIM1->CNT);
    m.stall(20 * kUs);
    cnt_b = READ_REG(TIM1->CNT);
  }));
  EXPECT_EQ(m.rcc.timer_hz(), 48000000u);
  // HAL_Delay(1000) waits 1000 to 1001 ticks.
  for (uint64_t n : {tim6, tim7, tim14}) {
    EXPECT_GE(n, 1000u);
    EXPECT_LE(n, 1002u);
  }
  // 20 us plus the cost of the register read itself.
  EXPECT_GE(cnt_b - cnt_a, 20u);
  EXPECT_LE(cnt_b - cnt_a, 21u);
}

TEST(TimeBases, OneSecondOfTicksAtFortyEightMegahertz) {
  sim::Board board;
  auto& m = board.mcu();
  uint32_t ticks = 0;
  uint16_t ten_ms = 0;
  ASSERT_TRUE(run_configured(board, [&] {
    uint32_t t0 = HAL_GetTick();
    uint16_t c0 = user10msec;
    m.stall(kSec);
    ticks = HAL_GetTick() - t0;
    ten_ms = static_cast<uint16_t>(user10msec - c0);
  }));
  EXPECT_EQ(ticks, 1000u);
  EXPECT_EQ(ten_ms, 100u);
}

struct FramingCase {
  const char* name;
  std::vector<test::Burst> bursts;
  int frames_seen;      // rising edges of data_received with clears in between
  std::string first_frame;
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReplyIsOneFrameUntilTheLineFallsSilent) {
  const auto& c = GetParam();
  sim::Board board;
  auto& m = board.mcu();
  int frames = 0;
  std::string first;
  ASSERT_TRUE(run_configured(board, [&] {
    test::feed(m, m.usart1, c.bursts);
    sim::Nanos end = m.now() + 2 * kSec;
    while (m.now() < end) {
      if (eg21.data_received) {
        if (frames++ == 0)
          first.assign(reinterpret_cast<const char*>(const_cast<uint8_t*>(eg21.Receive_data_array)),
                       eg21.receive_array_position_counter);
        eg21.data_received = 0;
      }
      hal_wait_hint();
    }
  }));
  EXPECT_EQ(frames, c.frames_seen);
  EXPECT_EQ(first, c.first_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Serial, Framing,
    ::testing::Values(
        FramingCase{"single", {{"\r\nOK\r\n", 0}}, 1, "\r\nOK\r\n"},
        FramingCase{"gap_99ms", {{"\r\n+CSQ: 23,99\r\n", 0}, {"\r\nOK\r\n", 99 * kMs}}, 1,
                    "\r\n+CSQ: 23,99\r\n\r\nOK\r\n"},
        FramingCase{"gap_130ms", {{"\r\n+CSQ: 23,99\r\n", 0}, {"\r\nOK\r\n", 130 * kMs}}, 2,
                    "\r\n+CSQ: 23,99\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, FrameClosesAfter101SilentTicks) {
  sim::Board board;
  auto& m = board.mcu();
  sim::Nanos last_byte = 0, closed = 0;
  ASSERT_TRUE(run_configured(board, [&] {
    test::feed(m, m.usart1, {{"OK", 0}});
    last_byte = m.now() + 2 * 86806;
    while (!eg21.data_received) hal_wait_hint();
    closed = m.now();
  }));
  double silent_ms = static_cast<double>(closed - last_byte) / kMs;
  EXPECT_GT(silent_ms, 100.0);
  EXPECT_LE(silent_ms, 102.0);
}

TEST(Framing, BufferStoresItsCapacityAndNotOneByteMore) {
  sim::Board board;
  auto& m = board.mcu();
  const std::string modem_reply(501, 'm');
  const std::string wifi_reply(1021, 'w');
  ASSERT_TRUE(run_configured(board, [&] {
    eg21.Receive_data_array[0] = 0;
    test::feed(m, m.usart1, {{modem_reply, 0}});
    test::feed(m, m.usart2, {{wifi_reply, 0}});
    while (!eg21.data_received || !wifi.data_received) hal_wait_hint();
  }));
  EXPECT_EQ(eg21.receive_array_position_counter, 500);
  EXPECT_EQ(wifi.receive_array_position_counter, 1020);
  EXPECT_EQ(eg21.Receive_data_array[499], 'm');
  EXPECT_EQ(wifi.Receive_data_array[1019], 'w');
  // The field after each buffer is untouched by the extra byte.
  EXPECT_EQ(eg21.Init_status, 0);
  EXPECT_EQ(wifi.upload_webpage, 0);
}

TEST(Counters, DelayCounterEndsAfterNPlusOneTicks) {
  for (uint32_t n : {0u, 1u, 5u, 100u}) {
    sim::Board board;
    auto& m = board.mcu();
    uint64_t ticks = 0;
    ASSERT_TRUE(run_configured(board, [&] {
      // Start on a tick boundary, as a caller woken by any interrupt would be.
      uint64_t before = m.tim6.update_events();
      while (m.tim6.update_events() == before) hal_wait_hint();
      before = m.tim6.update_events();
      delayms.set_timer_count = n;
      delayms.Start_timer_flag = 1;
      while (delayms.Start_timer_flag) hal_wait_hint();
      ticks = m.tim6.update_events() - before;
    }));
    EXPECT_EQ(ticks, n + 1) << "n = " << n;
    EXPECT_EQ(delayms.set_timer_count, 0u);
    EXPECT_EQ(delayms.current_timer_count, 0u);
  }
}

TEST(Counters, SdDownCountersStopAtZero) {
  sim::Board board;
  uint8_t t1_mid = 0;
  ASSERT_TRUE(run_configured(board, [&] {
    Timer1 = 3;
    Timer2 = 1;
    HAL_Delay(25);  // two or three 10 ms steps
    t1_mid = Timer1;
    HAL_Delay(200);
  }));
  EXPECT_GE(t1_mid, 1);
  EXPECT_LE(t1_mid, 2);
  EXPECT_EQ(Timer1, 0);
  EXPECT_EQ(Timer2, 0);
}

TEST(Counters, BlinkCounterTogglesEveryLimitPlusOneTicks) {
  sim::Board board;
  auto& m = board.mcu();
  int toggles = 0;
  m.gpioc.watch(GPIO_PIN_8, [&](int, bool) { ++toggles; });
  ASSERT_TRUE(run_configured(board, [&] {
    toggles = 0;
    LED.Red_toggle_Count = 9;
    LED.Start_Red_Toggle_flag = 1;
    HAL_Delay(100);
    LED.Start_Red_Toggle_flag = 0;
  }));
  EXPECT_GE(toggles, 10);
  EXPECT_LE(toggles, 11);
}

// The user key and the mains-sense line, including a wake-up from STOP mode.
class ExternalLines : public ::testing::Test {
 protected:
  sim::Board board;
  sim::Mcu& m = board.mcu();
  void SetUp() override {
    m.gpioc.drive(13, sim::Drive::High);  // key released
    m.gpioc.drive(1, sim::Drive::High);   // mains present
  }
};

TEST_F(ExternalLines, KeyWithMainsPresentOnlyRaisesTheFlag) {
  uint32_t clock_after = 0;
  ASSERT_TRUE(run_configured(board, [&] {
    m.sched.after(5 * kMs, [&] { m.gpioc.drive(13, sim::Drive::Low); });
    HAL_SuspendTick();
    HAL_PWR_EnterSTOPMode(PWR_MAINREGULATOR_ON, PWR_STOPENTRY_WFI);
    clock_after = m.rcc.sysclk_hz();
  }));
  EXPECT_EQ(User_Key_Flag, 1);
  EXPECT_EQ(mains_present_flag, 0);
  EXPECT_EQ(clock_after, 8000000u) << "without mains lost the key leaves the wake-up clock alone";
}

TEST_F(ExternalLines, KeyAfterMainsLossRestoresClockAndTick) {
  uint32_t clock_after = 0, ticks = 0;
  ASSERT_TRUE(run_configured(board, [&] {
    m.gpioc.drive(1, sim::Drive::Low);  // mains lost
    HAL_Delay(5);
    m.sched.after(50 * kMs, [&] { m.gpioc.drive(13, sim::Drive::Low); });
    HAL_SuspendTick();
    HAL_PWR_EnterSTOPMode(PWR_MAINREGULATOR_ON, PWR_STOPENTRY_WFI);
    clock_after = m.rcc.sysclk_hz();
    uint32_t t0 = HAL_GetTick();
    m.stall(10 * kMs);
    ticks = HAL_GetTick() - t0;
  }));
  EXPECT_EQ(mains_present_flag, 1);
  EXPECT_EQ(User_Key_Flag, 1);
  EXPECT_EQ(clock_after, 48000000u);
  EXPECT_EQ(ticks, 10u);
}

TEST_F(ExternalLines, MainsEdgesSetTheFlag) {
  uint8_t after_loss = 0, after_return = 0;
  ASSERT_TRUE(run_configured(board, [&] {
    m.gpioc.drive(1, sim::Drive::Low);
    HAL_Delay(2);
    after_loss = mains_present_flag;
    m.gpioc.drive(1, sim::Drive::High);
    HAL_Delay(2);
    after_return = mains_present_flag;
  }));
  EXPECT_EQ(after_loss, 1);
  EXPECT_EQ(after_return, 2);
}

TEST_F(ExternalLines, MainsLineReadHighThenLowChangesNothing) {
  uint8_t flag = 99, after_falling_edge = 99;
  ASSERT_TRUE(run_configured(board, [&] {
    mains_present_flag = 0;
    // As inside the EXTI handler: the falling edge's own interrupt waits.
    __disable_irq();
    // The line drops between the callback's two reads. Each read is one
    // register access; land the drop between the first and second.
    const uint64_t read_cycles = sim::Mcu::kRegisterAccessCycles;
    const sim::Nanos read_ns = read_cycles * sim::kSec / m.rcc.hclk_hz();
    m.sched.at(m.now() + read_ns + read_ns / 2, [&] { m.gpioc.drive(1, sim::Drive::Low); });
    HAL_GPIO_EXTI_Callback(MAINS_INPUT_Pin);
    flag = mains_present_flag;
    __enable_irq();
    after_falling_edge = mains_present_flag;
  }));
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(after_falling_edge, 1);
  EXPECT_FALSE(m.gpioc.level(1)) << "the line really did drop during the callback";
}

TEST(Calendar, AfterResetTheClockReadsItsStartValue) {
  sim::Board board;
  RTC_TimeTypeDef t{};
  RTC_DateTypeDef d{};
  ASSERT_TRUE(run_configured(board, [&] {
    HAL_RTC_GetTime(&hrtc, &t, RTC_FORMAT_BIN);
    HAL_RTC_GetDate(&hrtc, &d, RTC_FORMAT_BIN);
  }));
  EXPECT_EQ(d.Date, 22);
  EXPECT_EQ(d.Month, 8);
  EXPECT_EQ(d.Year, 24);
  EXPECT_EQ(d.WeekDay, 4);
  EXPECT_EQ(t.Hours, 12);
  EXPECT_EQ(t.Minutes, 43);
  EXPECT_EQ(t.Seconds, 0);
}

TEST(Calendar, DailyAlarmFiresAt110550) {
  sim::Board board;
  auto& m = board.mcu();
  ASSERT_TRUE(run_configured(board, [&] {
    RTC_TimeTypeDef t{};
    t.Hours = 0x11;
    t.Minutes = 0x05;
    t.Seconds = 0x45;
    HAL_RTC_SetTime(&hrtc, &t, RTC_FORMAT_BCD);
    HAL_Delay(4000);
  }));
  EXPECT_EQ(m.rtc.alarms_fired(), 0u);
  ASSERT_TRUE(test::runs(board, [] { HAL_Delay(2000); }));
  EXPECT_EQ(m.rtc.alarms_fired(), 1u);
}

struct FatalCase {
  const char* name;
  const char* patch;
  friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

class FatalStop : public ::testing::TestWithParam<FatalCase> {};

TEST_P(FatalStop, FailedConfigurationStopsTheBoard) {
  sim::Board board(sim::Scenario::defaults().with(GetParam().patch));
  board.power_on();
  auto r = board.run_for(30 * kSec);
  EXPECT_EQ(r.reason, sim::StopReason::FatalStop) << r.message;
  EXPECT_EQ(r.where, "Error_Handler()");
  EXPECT_LT(r.time, 10 * kSec);
}

INSTANTIATE_TEST_SUITE_P(Configuration, FatalStop,
                         ::testing::Values(FatalCase{"no_hse_crystal", R"({"mcu":{"hse_crystal":false}})"},
                                           FatalCase{"no_lse_crystal", R"({"mcu":{"lse_crystal":false}})"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
