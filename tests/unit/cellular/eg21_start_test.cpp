// The modem start-up dialogue and its entry point against the modem model.
#include <string>

#include "devices/lcd/hd44780.h"
#include "lcd4bit.h"
#include "modem_bench.h"
#include "unit/board_fixture.h"
#include "variables.h"

using cellular_test::ModemBench;
using cellular_test::text_of;

namespace {

struct StartCase {
  const char* name;
  const char* patch;
  uint8_t init_status;
  uint16_t signal;      // 0: never read
  bool imei_read;
  int ati_lines, cgsn_lines;
};

TEST(ModemStart, DialogueOutcomes) {
  const StartCase cases[] = {
      {"healthy", "{}", 1, 23, true, 1, 1},
      {"ATI answered OK only on the third attempt",
       R"({"modem":{"faults":{"error":[{"command":"ATI","times":2}]}}})", 1, 23, true, 3, 1},
      {"ATI never OK", R"({"modem":{"faults":{"error":[{"command":"ATI"}]}}})", 0, 0, false, 4, 0},
      {"IMEI only on the fourth attempt",
       R"({"modem":{"faults":{"error":[{"command":"AT+CGSN","times":3}]}}})", 1, 23, true, 1, 4},
      {"IMEI never", R"({"modem":{"faults":{"error":[{"command":"AT+CGSN"}]}}})", 0, 0, false, 1, 4},
      {"one-digit signal", R"({"modem":{"rssi":9}})", 1, 9, true, 1, 1},
      {"signal not detectable", R"({"modem":{"rssi":99}})", 1, 99, true, 1, 1},
      {"time zone command refused", R"({"modem":{"faults":{"error":[{"command":"AT+CTZU"}]}}})", 0, 23, true, 1, 1},
      {"OK of ATI beyond the 500 stored bytes",
       R"({"modem":{"faults":{"long_reply":[{"command":"ATI","bytes":620}]}}})", 0, 0, false, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModemBench bench(c.patch);
    bench.run([] { EG21_Init(); });
    EXPECT_EQ(eg21.Init_status, c.init_status);
    EXPECT_EQ(eg21.Signal_strength, c.signal);
    EXPECT_EQ(text_of(eg21.IMEI_Number, 15), c.imei_read ? "866834041644845" : std::string(15, '\0'));
    EXPECT_EQ(bench.lines_starting("ATI"), c.ati_lines);
    EXPECT_EQ(bench.lines_starting("AT+CGSN"), c.cgsn_lines);
    EXPECT_EQ(eg21.receive_array_position_counter, 0) << "the dialogue ends with a cleared buffer";
    if (c.init_status) EXPECT_EQ(text_of(eg21.Revision_modem, 16), "EG21GGBR07A08M2G");
  }
}

// The real module needs about 12 s from the key; a slower one than the
// firmware's 10 s wait is caught by the identification retries.
TEST(ModemStart, SlowBootIsCaughtByTheRetries) {
  ModemBench bench(R"({"modem":{"boot_time":"12.5s"}})");
  bench.run([] { EG21_Init(); });
  EXPECT_EQ(eg21.Init_status, 1);
  // The first two attempts reach a module whose UART is not up yet.
  EXPECT_EQ(bench.lines_starting("ATI"), 1);
}

TEST(ModemStart, ReplySplitAcrossTheFramingGapIsStillJudgedWhole) {
  ModemBench bench(R"({"modem":{"faults":{"split":[{"command":"AT+CSQ","gap":"150ms"}]}}})");
  bench.run([] { EG21_Init(); });
  EXPECT_EQ(eg21.Init_status, 1);
  EXPECT_EQ(eg21.Signal_strength, 23);
}

TEST(ModemStart, EntryPointShowsProgressAndSetsTheClock) {
  ModemBench bench;
  uint8_t result = 0;
  bench.run([&] {
    lcd_init();
    result = Start_Modem();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(bench.board.device<sim::Hd44780>()->line(2), "Modem Started   ");
  auto c = bench.board.mcu().rtc.now();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 11);
  EXPECT_EQ(c.day, 5);
}

TEST(ModemStart, SilentModemEndsInModemErrorWithinBoundedTime) {
  ModemBench bench(R"({"modem":{"silent":true}})");
  uint8_t result = 1;
  sim::Nanos begin = 0, end = 0;
  bench.run([&] {
    lcd_init();
    begin = bench.board.now();
    result = Start_Modem();
    end = bench.board.now();
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(eg21.Init_status, 0);
  // 1 s message, 10 s boot wait, four 300 ms identification attempts.
  EXPECT_LT(end - begin, 13 * sim::kSec);
  EXPECT_EQ(bench.board.device<sim::Hd44780>()->line(2), "Modem Error     ");
  EXPECT_EQ(bench.board.mcu().rtc.now().month, 8) << "the calendar keeps its start values";
}

TEST(ModemPowerKey, ShortPulseDoesNotStartTheModemAndIsRecorded) {
  ModemBench bench;
  ASSERT_TRUE(test::returns(bench.board, [] {
    main_function();
    Enable_Power_On_Board();
    HAL_GPIO_WritePin(PWRKEY_EG_GPIO_Port, PWRKEY_EG_Pin, GPIO_PIN_SET);
    delayms_delay(200);
    HAL_GPIO_WritePin(PWRKEY_EG_GPIO_Port, PWRKEY_EG_Pin, GPIO_PIN_RESET);
    delayms_delay(3000);
  }));
  EXPECT_EQ(bench.modem().power(), sim::Eg21Modem::Power::Off);
  ASSERT_EQ(bench.modem().violations().size(), 1u);
  EXPECT_NE(bench.modem().violations()[0].what.find("too short"), std::string::npos);
}

TEST(ModemPowerKey, WithoutTheRailThePulseStartsNothing) {
  ModemBench bench;
  ASSERT_TRUE(test::runs(bench.board, [] {
    main_function();
    Start_EG21_module();
    delayms_delay(3000);
  }));
  EXPECT_EQ(bench.modem().power(), sim::Eg21Modem::Power::Off);
}

TEST(ModemLine, BytesAtAnotherBaudRateAreGarbageToTheModem) {
  ModemBench bench;
  bench.violations_expected = true;
  bench.run([] {
    huart1.Init.BaudRate = 57600;
    HAL_UART_Init(&huart1);
    eg21_write_text("AT\r\n", 10);
    HAL_Delay(300);
  });
  EXPECT_FALSE(bench.modem().violations().empty());
  EXPECT_EQ(eg21.receive_array_position_counter, 0) << "no reply to a garbled command";
}

}  // namespace
