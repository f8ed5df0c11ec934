// The LCD text operations, LEDs, rails and waits, run on the simulated board
// against the LCD controller model and the indicator observers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/indicators/indicators.h"
#include "devices/lcd/hd44780.h"
#include "global_functions.h"
#include "lcd4bit.h"
#include "unit/board_fixture.h"
#include "variables.h"

namespace {

using sim::Indicator;

std::string blank() { return std::string(16, ' '); }
std::string padded(std::string s) {
  s.resize(16, ' ');
  return s;
}

using test::violations_of;

class Display : public test::BoardTest {
 protected:
  sim::Hd44780& lcd() { return *board().device<sim::Hd44780>(); }
  sim::Indicators& ind() { return *board().device<sim::Indicators>(); }

  // Runs `fn` on the processor after the MCU set-up, with the rails (and so
  // the LCD's supply) on.
  void run(const std::function<void()>& fn) {
    BoardTest::run([&] {
      main_function();
      Enable_Power_On_Board();
      fn();
    });
  }
};

TEST_F(Display, StartUpShowsBannerWithinTheControllersTiming) {
  run([] {
    Veltor_Start();
    Send_String_on_line(2, "0123456789abcdef");
  });
  EXPECT_EQ(lcd().line(1), "VelTor Board-1.0");
  EXPECT_EQ(lcd().line(2), "0123456789abcdef");
  EXPECT_TRUE(lcd().display_on());
  EXPECT_TRUE(lcd().four_bit());
  EXPECT_TRUE(lcd().violations().empty()) << violations_of(lcd());

  for (Indicator i : {Indicator::PowerRail, Indicator::Rail4V, Indicator::Backlight, Indicator::WifiEnable})
    EXPECT_TRUE(ind().on(i)) << sim::Indicators::label(i);
  for (Indicator i : {Indicator::RedLed, Indicator::GreenLed, Indicator::BlueLed})
    EXPECT_FALSE(ind().on(i)) << sim::Indicators::label(i);

  // A full screen afterwards, both lines rewritten (the board stays set up).
  ASSERT_TRUE(test::runs(board(), [] {
    lcd_init();
    lcd_erase();
    Send_String_on_line(1, "ABCDEFGHIJKLMNOP");
    Send_String_on_line(2, "QRSTUVWXYZ012345");
  }));
  EXPECT_EQ(lcd().line(1), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(lcd().line(2), "QRSTUVWXYZ012345");
  EXPECT_TRUE(lcd().violations().empty()) << violations_of(lcd());
}

struct TextCase {
  const char* name;
  std::function<uint8_t()> act;
  int result;  // -1: no result
  std::string line1, line2;
};

TEST(DisplayText, OperationsAtPositions) {
  const std::string long_text(256, 'X');  // its length is 0 in 8 bits
  const TextCase cases[] = {
      {"Str 12 chars from col 4 fit", [] { return Disp_Str(1, 4, "TTTTTTtTTTTT"); }, 1, "    TTTTTTtTTTTT", blank()},
      {"Str 13 chars from col 4 refused", [] { return Disp_Str(1, 4, "TTTTTTtTTTTTT"); }, 2, blank(), blank()},
      {"Str on line 2", [] { return Disp_Str(2, 0, "abc"); }, 1, blank(), padded("abc")},
      {"Str 256 chars refused", [&] { return Disp_Str(1, 0, long_text.c_str()); }, 2, blank(), blank()},
      {"Str past the last column refused", [] { return Disp_Str(1, 64, "Y"); }, 2, blank(), blank()},
      {"number 99 from col 6", [] { return Disp_number(2, 6, 99); }, 1, blank(), padded("      99")},
      {"number 999999", [] { return Disp_number(1, 0, 999999); }, 1, padded("999999"), blank()},
      {"number 1000000 refused", [] { return Disp_number(2, 6, 1000000); }, 0, blank(), blank()},
      {"float 4 decimals cut", [] { return Disp_float(2, 1, 223.234567, 4); }, 1, blank(), padded(" 223.2345")},
      {"float 1 decimal", [] { return Disp_float(1, 0, -7.25, 1); }, 1, padded("-7.2"), blank()},
      {"float decimal_pos 0", [] { return Disp_float(2, 1, 223.234567, 0); }, 2, blank(), blank()},
      {"float decimal_pos 5", [] { return Disp_float(2, 1, 223.234567, 5); }, 2, blank(), blank()},
      {"float huge value stays on its line",
       [] { return Disp_float(1, 10, 1e300, 4); }, 1, padded("          100000"), blank()},
      {"float other line refused", [] { return Disp_float(3, 0, 1.5, 2); }, 2, blank(), blank()},
      {"line_clear(5) writes nothing",
       [] {
         Send_String_on_line(1, "ABC");
         lcd_line_clear(5);
         return uint8_t{0};
       },
       -1, padded("ABC"), blank()},
      {"Send_String_on_line(5) writes at the cursor",
       [] {
         Send_String_on_line(1, "ABC");
         Send_String_on_line(5, "XY");
         return uint8_t{0};
       },
       -1, padded("ABCXY"), blank()},
      {"line_clear(2) blanks only line 2",
       [] {
         Send_String_on_line(1, "keep");
         Send_String_on_line(2, "gone");
         lcd_line_clear(2);
         return uint8_t{0};
       },
       -1, padded("keep"), blank()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Board b;
    auto& model = *b.device<sim::Hd44780>();
    uint8_t got = 0;
    ASSERT_TRUE(test::runs(b, [&] {
      main_function();
      Enable_Power_On_Board();
      lcd_init();
      lcd_erase();
      got = c.act();
    }));
    if (c.result >= 0) EXPECT_EQ(got, c.result);
    EXPECT_EQ(model.line(1), c.line1);
    EXPECT_EQ(model.line(2), c.line2);
    EXPECT_TRUE(model.violations().empty()) << violations_of(model);
  }
}

TEST_F(Display, SlowerControllerLosesWritesAndReportsThem) {
  expect_violations();
  // The model's clock at half speed: a data write then takes 82 us, longer
  // than the 60 us the firmware leaves between bytes.
  lcd().timing().clock_scale = 2.0;
  run([] {
    lcd_init();
    Send_String_on_line(1, "HELLO WORLD");
  });
  ASSERT_FALSE(lcd().violations().empty());
  EXPECT_NE(lcd().violations().front().what.find("write while busy"), std::string::npos)
      << lcd().violations().front().what;
  EXPECT_NE(lcd().line(1), padded("HELLO WORLD"));
}

TEST_F(Display, InitSendingFullBytesBeforeFourBitModeBreaksTiming) {
  expect_violations();
  // Sending the 8-bit-phase instructions as two nibbles each: the second
  // nibble arrives while the first function set still runs, and after the
  // 4-bit switch the pairing is one nibble out until a write is dropped.
  run([] {
    HAL_Delay(50);
    lcd_cmd(0x30);
    HAL_Delay(5);
    lcd_cmd(0x30);
    HAL_Delay(1);
    lcd_cmd(0x30);
    HAL_Delay(10);
    lcd_cmd(0x20);
    HAL_Delay(10);
    lcd_cmd(0x28);
    HAL_Delay(10);
  });
  EXPECT_GE(lcd().violations().size(), 2u) << violations_of(lcd());
}

TEST(DisplayWait, MillisecondWaitLastsItsTicks) {
  struct Case {
    uint32_t ms;
    sim::Nanos min, max;
  };
  for (Case c : {Case{1000, 1000 * sim::kMs, 1001 * sim::kMs + 50 * sim::kUs}, Case{0, 0, 1 * sim::kMs + 50 * sim::kUs},
                 Case{100, 100 * sim::kMs, 101 * sim::kMs + 50 * sim::kUs}}) {
    SCOPED_TRACE(c.ms);
    sim::Board b;
    sim::Nanos took = 0;
    ASSERT_TRUE(test::runs(b, [&] {
      main_function();
      sim::Nanos t0 = b.now();
      delayms_delay(c.ms);
      took = b.now() - t0;
    }));
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
    EXPECT_EQ(delayms.Start_timer_flag, 0);
  }
}

TEST_F(Display, WaitsEndWithoutTheirTimers) {
  // Before the timers run, neither wait may hang the processor.
  EXPECT_TRUE(test::runs(board(), [] {
    delayms_delay(10);
    delay(100);
  }, 1 * sim::kSec));
}

TEST_F(Display, MicrosecondWait) {
  for (uint32_t us : {0u, 30u, 65534u}) {
    SCOPED_TRACE(us);
    sim::Nanos took = 0;
    run([&] {
      sim::Nanos t0 = board().now();
      delay(us);
      took = board().now() - t0;
    });
    EXPECT_GE(took, us * sim::kUs);
    EXPECT_LE(took, us * sim::kUs + 3 * sim::kUs);
  }
}

TEST_F(Display, LedsAndRails) {
  run([] {
    Enable_Power_On_Board();
    Enable_Power_On_Board();
    Red_ON();
    All_Led_Off();
  });
  EXPECT_TRUE(board().mcu().gpioc.level(6));  // PC6 high: off
  for (Indicator i : {Indicator::RedLed, Indicator::GreenLed, Indicator::BlueLed})
    EXPECT_FALSE(ind().on(i)) << sim::Indicators::label(i);
  EXPECT_TRUE(ind().on(Indicator::PowerRail));
  EXPECT_TRUE(ind().on(Indicator::Rail4V));

  struct Case {
    void (*op)();
    Indicator lit;  // the one LED on afterwards
  };
  for (Case c : {Case{Blue_ON, Indicator::BlueLed}, Case{Red_ON, Indicator::RedLed}, Case{Green_ON, Indicator::GreenLed}}) {
    run([&] {
      All_Led_Off();
      c.op();
    });
    for (Indicator i : {Indicator::RedLed, Indicator::GreenLed, Indicator::BlueLed})
      EXPECT_EQ(ind().on(i), i == c.lit) << sim::Indicators::label(i);
  }
  run([] { Disable_Power_On_Board(); });
  EXPECT_FALSE(ind().on(Indicator::PowerRail));
  EXPECT_FALSE(ind().on(Indicator::Rail4V));
}

TEST_F(Display, BoardLogShowsSettledScreensAndIndicators) {
  board().power_on();
  auto r = board().run_for(15 * sim::kSec);
  ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message;
  // The banner and each start-up message are one settled screen, not a
  // line per character.
  auto lcd_lines = board().log().texts("LCD");
  const std::string banner = R"(1:"VelTor Board-1.0" 2:")";
  int banners = 0;
  for (const auto& l : lcd_lines) {
    if (l.rfind(banner, 0) != 0) continue;
    ++banners;
    std::string second = l.substr(banner.size(), 16);
    second.erase(second.find_last_not_of(' ') + 1);
    bool whole = second.empty() || second.ends_with("Detected") || second.ends_with("Detected..") ||
                 second.starts_with("SD Card");
    EXPECT_TRUE(whole) << l;
  }
  EXPECT_GE(banners, 1);
  EXPECT_LT(lcd_lines.size(), 40u);
  ASSERT_FALSE(board().log().texts("POWER").empty());
  EXPECT_EQ(board().log().texts("POWER").back(), "EN_PWR=on EN_4V=on backlight=on wifi=on");
  EXPECT_TRUE(lcd().violations().empty()) << violations_of(lcd());
}

TEST_F(Display, BoardLogMergesSimultaneousLedChanges) {
  run([] {
    Blue_ON();
    Red_ON();
    Green_ON();
    HAL_Delay(20);
    All_Led_Off();
    Red_ON();
    HAL_Delay(20);
  });
  auto leds = board().log().texts("LED");
  ASSERT_GE(leds.size(), 2u);
  EXPECT_EQ(leds[leds.size() - 2], "red=on green=on blue=on");
  EXPECT_EQ(leds.back(), "red=on green=off blue=off");
}

}  // namespace
