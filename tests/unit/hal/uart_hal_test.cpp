// The HAL's UART over the USART model: the baud-rate register from the
// kernel clock the RCC registers give, paced transmission, and the handler
// clearing line errors.
#include <gtest/gtest.h>

#include <string>

#include "Board_Functions.h"
#include "board/board.h"
#include "hal.h"
#include "main.h"
#include "unit/board_fixture.h"

namespace {

TEST(UartHal, BaudRegisterFollowsTheKernelClock) {
  sim::Board board;
  sim::Mcu& m = board.mcu();
  uint32_t brr_hsi = 0, brr1 = 0, brr2 = 0;
  double baud_hsi = 0, baud1 = 0;
  HAL_StatusTypeDef too_fast = HAL_OK;
  ASSERT_TRUE(test::runs(board, [&] {
    HAL_Init();
    MX_USART1_UART_Init();  // still on the 8 MHz HSI
    brr_hsi = READ_REG(USART1->BRR);
    baud_hsi = m.usart1.baud();
    SystemClock_Config();
    MX_USART1_UART_Init();
    MX_USART2_UART_Init();
    brr1 = READ_REG(USART1->BRR);
    brr2 = READ_REG(USART2->BRR);
    baud1 = m.usart1.baud();
    UART_HandleTypeDef fast = huart2;
    fast.Init.BaudRate = 4000000;  // below 16 kernel clocks a bit
    too_fast = HAL_UART_Init(&fast);
  }));
  EXPECT_EQ(brr_hsi, 69u);  // 8 MHz / 115200, rounded
  EXPECT_EQ(brr1, 417u);    // 48 MHz / 115200, rounded
  EXPECT_EQ(brr2, 417u);
  EXPECT_NEAR(baud_hsi, 115200, 115200 * 0.01);
  EXPECT_NEAR(baud1, 115200, 115200 * 0.01);
  EXPECT_EQ(too_fast, HAL_ERROR);
}

class Capture : public sim::UartPeer {
 public:
  void on_byte_from_mcu(uint8_t byte, double baud) override {
    text += static_cast<char>(byte);
    last_baud = baud;
  }
  std::string text;
  double last_baud = 0;
};

TEST(UartHal, TransmitIsPacedByTheLineAndTheHandlerClearsLineErrors) {
  sim::Board board;
  sim::Mcu& m = board.mcu();
  Capture peer;
  m.usart2.attach(&peer);
  HAL_StatusTypeDef st = HAL_ERROR;
  sim::Nanos took = 0;
  uint32_t isr_after = 0, error_after = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    const uint8_t text[] = "hello";
    sim::Nanos start = m.now();
    st = HAL_UART_Transmit(&huart2, text, 5, 10);
    took = m.now() - start;
    // A byte at a rate far from ours arrives as a framing error.
    m.usart2.deliver_from_peer(0x55, 9600);
    HAL_Delay(2);
    isr_after = READ_REG(USART2->ISR);
    error_after = huart2.ErrorCode;
  }));
  EXPECT_EQ(st, HAL_OK);
  EXPECT_EQ(peer.text, "hello");
  EXPECT_NEAR(peer.last_baud, 115200, 115200 * 0.01);
  // Ten bits a byte; the call returns once the last stop bit is out.
  double byte_ns = 10 * 1e9 / 115200;
  EXPECT_GE(static_cast<double>(took), 5 * byte_ns * 0.99);
  EXPECT_LE(static_cast<double>(took), 5 * byte_ns * 1.05);
  EXPECT_EQ(isr_after & (USART_ISR_FE | USART_ISR_RXNE), 0u);
  EXPECT_EQ(error_after & HAL_UART_ERROR_FE, HAL_UART_ERROR_FE);
  EXPECT_TRUE(m.bus_violations().empty()) << m.bus_violations().front().what;
}

}  // namespace
