// The battery measurement, the end-of-cycle power check where it does not
// sleep, and the shutdown to inputs, run against the supply model and the
// microcontroller's pins.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/indicators/indicators.h"
#include "devices/lcd/hd44780.h"
#include "devices/supply/supply.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

// The battery voltage that the divider and the 12-bit converter turn into `code`.
double volts_for_code(int code) { return code * 8.4 / 3200.0; }

TEST(BatteryMeasurement, CodesToVolts) {
  struct Case {
    double volts;
    float expected;
  };
  // The average code goes to float, is multiplied by 8.4 in double, goes back
  // to float and is divided in float: 43 and 63 read differently from an
  // all-float or all-double computation. Codes above 3300 count as 3300.
  const Case cases[] = {
      {0.0, 0.0f},
      {volts_for_code(1), 0x1.581062p-9f},
      {volts_for_code(43), 0x1.ce5606p-4f},
      {volts_for_code(63), 0x1.52b022p-3f},
      {volts_for_code(3200), 0x1.0cccccp+3f},  // 8.4 V
      {volts_for_code(3300), 0x1.153334p+3f},  // 8.6625 V, the largest value
      {volts_for_code(3301), 0x1.153334p+3f},
      {9.0, 0x1.153334p+3f},
      {20.0, 0x1.153334p+3f},  // the converter at its full scale
  };
  sim::Board board;
  auto& supply = *board.device<sim::Supply>();
  for (const auto& c : cases) {
    supply.set_battery(c.volts);
    rtc.Battery_voltage = -1.0f;
    ASSERT_TRUE(test::runs(board, [] {
      main_function();
      Read_Adc_and_update_Battery_Status();
    }));
    EXPECT_EQ(rtc.Battery_voltage, c.expected) << c.volts << " V";
  }
}

// Check_Power with the mains flag and the mains-sense line in every state but
// the one that sleeps: it measures the battery and returns, touching nothing.
TEST(CheckPower, WithoutALowMainsLineAfterAnEdgeOnlyTheBatteryIsMeasured) {
  struct Case {
    const char* name;
    uint8_t flag;
    bool line_high;
  };
  const Case cases[] = {
      {"started on mains", 0, true},
      {"started on battery: no edge seen yet", 0, false},
      {"mains back", 2, true},
      {"flag says lost but the line reads high", 1, true},
      {"line low with the flag from a rising edge", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board board(sim::Scenario::defaults().with(R"({"supply":{"battery_volts":7.5}})"));
    auto& lcd = *board.device<sim::Hd44780>();
    auto& ind = *board.device<sim::Indicators>();
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      Enable_Power_On_Board();
      Start_LCD_Backlight();
      lcd_init();
      Send_String_on_line(1, "cycle");
    }));
    board.device<sim::Supply>()->set_mains(c.line_high);
    rtc.Battery_voltage = 0.0f;
    ASSERT_TRUE(test::runs(board, [&] {
      HAL_Delay(1);  // the mains line's interrupt, if any, runs first
      mains_present_flag = c.flag;
      Check_Power();
    }));
    EXPECT_NEAR(rtc.Battery_voltage, 7.5, 0.003);
    EXPECT_EQ(board.sleep_meter().totals().sleeps, 0u);
    EXPECT_EQ(lcd.line(1), "cycle           ");
    EXPECT_TRUE(ind.on(sim::Indicator::PowerRail) && ind.on(sim::Indicator::Rail4V) &&
                ind.on(sim::Indicator::Backlight));
  }
}

TEST(Shutdown, ReleasesTheBusesSwitchesTheRailsOffAndLeavesInputs) {
  sim::Board board;
  auto& ind = *board.device<sim::Indicators>();
  uint32_t uart_enables = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    Enable_Power_On_Board();
    Shut_down_devices_and_make_all_pins_as_input();
    uart_enables = (READ_REG(USART1->CR1) | READ_REG(USART2->CR1)) & USART_CR1_UE;
  }));
  auto& m = board.mcu();
  EXPECT_FALSE(ind.on(sim::Indicator::PowerRail));
  EXPECT_FALSE(ind.on(sim::Indicator::Rail4V));
  EXPECT_EQ(m.gpioc.mode(13), 3u) << "the key pin is analog";
  EXPECT_EQ(uart_enables, 0u);
  // Nothing is driven any more but the debug port PA13/PA14 and the probe's
  // line PC0, which the routine leaves as it is.
  struct PortPins {
    sim::GpioPort* port;
    uint16_t pins;
  };
  for (auto [port, pins] : {PortPins{&m.gpioa, 0x9FFF}, PortPins{&m.gpiob, 0xFFFF}, PortPins{&m.gpioc, 0xDFFE},
                            PortPins{&m.gpiod, 0x0004}}) {
    for (int pin = 0; pin < 16; ++pin) {
      if (!(pins & (1u << pin))) continue;
      EXPECT_NE(port->mode(pin), 1u) << "P" << port->name() << pin << " is still an output";
      if (port->mode(pin) == 0) EXPECT_EQ(port->pull(pin), 0u) << "P" << port->name() << pin;
    }
  }
  // Later file operations fail cleanly instead of reaching the released bus.
  FRESULT res = FR_OK;
  ASSERT_TRUE(test::runs(board, [&] { res = f_open(&fil, "TData.csv", FA_READ); }));
  EXPECT_NE(res, FR_OK);
}

TEST(Shutdown, PinsToInputByPortNumber) {
  struct Case {
    uint8_t port;
    char name;
  };
  for (Case c : {Case{0, 'A'}, Case{1, 'B'}, Case{2, 'C'}, Case{3, 'D'}}) {
    sim::Board board;
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      change_port_pin_to_input(c.port, GPIO_PIN_2 | GPIO_PIN_12);
    }));
    auto& port = board.mcu().port(c.name);
    for (int pin : {2, 12}) {
      EXPECT_EQ(port.mode(pin), 0u) << c.name << pin;
      EXPECT_EQ(port.pull(pin), 0u) << c.name << pin;
    }
  }
  // Any other port number changes nothing.
  sim::Board board;
  ASSERT_TRUE(test::runs(board, [] {
    main_function();
    change_port_pin_to_input(4, 0xFFFF);
    change_port_pin_to_input(255, 0xFFFF);
  }));
  auto& m = board.mcu();
  EXPECT_EQ(m.gpioc.mode(6), 1u) << "the LED pins stay outputs";
  EXPECT_EQ(m.gpiof.mode(0), 0u);
  EXPECT_EQ(m.gpioa.mode(11), 1u);
}

// Every wake-up source, whatever its own interrupt does, leaves the clock at
// 48 MHz and the tick running before the resume goes on: measured when the
// resume's first step switches the board's rail on.
struct WakeCase {
  const char* name;
  const char* source;  // as the sleep log names it
  void (*wake)(sim::Board&);  // 30 s into the sleep; none: the RTC alarm at 11:05:50
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class WakeUp : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeUp, ResumesOnTheConfiguredClockWithTheTickRunning) {
  // The test drives the sensor lines itself, so the distance sensor (which
  // holds PC7) is left out.
  sim::Board board(sim::Scenario::defaults().with(R"({"lcd":{"supply":"always"},"vl53l0x":{"present":false}})"));
  auto& supply = *board.device<sim::Supply>();
  auto& m = board.mcu();
  ASSERT_TRUE(test::runs(board, [] {
    main_function();
    Enable_Power_On_Board();
    Start_LCD_Backlight();
    lcd_init();
    // A minute and a half before the daily alarm.
    RTC_TimeTypeDef t{};
    t.Hours = 11;
    t.Minutes = 4;
    t.Seconds = 20;
    HAL_RTC_SetTime(&hrtc, &t, RTC_FORMAT_BIN);
  }));
  supply.set_mains(false);
  if (GetParam().wake) board.mcu().sched.at(board.now() + 30 * sim::kSec, [&board] { GetParam().wake(board); });

  // The rail (PB5) coming on after the wake-up: the clock and the tick then,
  // and the tick's interrupts over the next 20 ms.
  struct {
    bool seen = false;
    uint32_t hz = 0, reload = 0, control = 0;
    uint64_t ticks = 0, ticks_later = 0;
  } rail_on;
  m.gpiob.watch(1u << 5, [&](int, bool high) {
    if (!high || rail_on.seen || board.sleep_meter().totals().sleeps == 0) return;
    rail_on.seen = true;
    rail_on.hz = m.rcc.sysclk_hz();
    rail_on.reload = m.systick.reload();
    rail_on.control = m.systick.control();
    rail_on.ticks = m.systick.ticks();
    m.sched.after(20 * sim::kMs, [&] { rail_on.ticks_later = m.systick.ticks(); });
  });
  uint32_t hz = 0, ticks = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    Check_Power();
    hz = HAL_RCC_GetSysClockFreq();
    uint32_t t0 = HAL_GetTick();
    HAL_Delay(10);
    ticks = HAL_GetTick() - t0;
  }, 200 * sim::kSec));
  ASSERT_EQ(board.sleep_meter().totals().sleeps, 1u);
  auto sleep_lines = board.log().texts("SLEEP");
  ASSERT_EQ(sleep_lines.size(), 2u);
  EXPECT_EQ(sleep_lines[1].rfind(std::string("woken by ") + GetParam().source + " after ", 0), 0u)
      << sleep_lines[1];
  ASSERT_TRUE(rail_on.seen);
  EXPECT_EQ(rail_on.hz, 48'000'000u) << "before the resume's first step";
  EXPECT_EQ(rail_on.reload + 1, 48'000u) << "a 1 ms tick from the 48 MHz clock";
  const uint32_t running = sim::SysTick::kCtrlEnable | sim::SysTick::kCtrlTickInt | sim::SysTick::kCtrlClkSource;
  EXPECT_EQ(rail_on.control & running, running);
  EXPECT_EQ(rail_on.ticks_later - rail_on.ticks, 20u);
  EXPECT_EQ(hz, 48'000'000u);
  EXPECT_GE(ticks, 10u);
  EXPECT_EQ(board.device<sim::Hd44780>()->line(1), "Power Resumed.  ");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, WakeUp,
    ::testing::Values(
        WakeCase{"user_key", "PC13", [](sim::Board& b) { b.device<sim::Supply>()->set_key(true); }},
        WakeCase{"rtc_alarm", "the RTC alarm", nullptr},
        WakeCase{"mains_back", "PC1", [](sim::Board& b) { b.device<sim::Supply>()->set_mains(true); }},
        WakeCase{"mains_edge_that_reads_low", "PC1",
                 [](sim::Board& b) {
                   b.device<sim::Supply>()->set_mains(true);
                   b.device<sim::Supply>()->set_mains(false);
                 }},
        WakeCase{"distance_sensor_line", "PC7", [](sim::Board& b) { b.mcu().gpioc.drive(7, sim::Drive::High); }},
        WakeCase{"adxl345_line", "PB9",
                 [](sim::Board& b) {
                   b.mcu().gpiob.drive(9, sim::Drive::High);
                   b.mcu().gpiob.drive(9, sim::Drive::Low);
                 }},
        WakeCase{"adxl375_line", "PB15",
                 [](sim::Board& b) {
                   b.mcu().gpiob.drive(15, sim::Drive::High);
                   b.mcu().gpiob.drive(15, sim::Drive::Low);
                 }}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

}  // namespace
