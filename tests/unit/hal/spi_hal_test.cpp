// The HAL's SPI master over the register-level SPI model: full-duplex bytes
// through the FIFOs, the frames a data register access moves, the receive
// FIFO threshold, the mode fault of a master without SSI, and the frame rate.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "hal.h"
#include "main.h"
#include "unit/board_fixture.h"

namespace {

// Answers each frame with the one it received before (0xFF first), like a
// shift register looped back, and keeps every frame it saw.
class EchoDevice : public sim::SpiDevice {
 public:
  uint8_t spi_exchange(uint8_t mosi) override {
    seen.push_back(mosi);
    uint8_t out = previous_;
    previous_ = mosi;
    return out;
  }
  std::vector<uint8_t> seen;

 private:
  uint8_t previous_ = 0xFF;
};

class SpiHal : public ::testing::Test {
 protected:
  SpiHal() { m.spi1.attach(&echo); }

  void run(const std::function<void()>& body) {
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      body();
    }));
  }
  void expect_no_violations() {
    EXPECT_TRUE(m.bus_violations().empty()) << m.bus_violations().front().what;
  }
  // Waits until the last frame has left the shift register.
  static void wait_idle(SPI_TypeDef* spi) {
    while (READ_REG(spi->SR) & (SPI_SR_BSY | SPI_SR_FTLVL)) hal_wait_hint();
  }

  // The echo device alone on SPI1: the board's environmental sensor is left out.
  sim::Board board{sim::Scenario::defaults().with(R"({"bme680": {"present": false}})")};
  sim::Mcu& m = board.mcu();
  EchoDevice echo;
};

TEST_F(SpiHal, FullDuplexBytesKeepTheirOrderAtTheConfiguredRate) {
  std::vector<uint8_t> out(300), in(300);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
  HAL_StatusTypeDef st = HAL_ERROR;
  sim::Nanos took = 0;
  HAL_SPI_StateTypeDef after = HAL_SPI_STATE_RESET;
  run([&] {
    sim::Nanos start = m.now();
    st = HAL_SPI_TransmitReceive(&hspi1, out.data(), in.data(), 300, 100);
    took = m.now() - start;
    after = HAL_SPI_GetState(&hspi1);
  });
  ASSERT_EQ(st, HAL_OK);
  EXPECT_EQ(after, HAL_SPI_STATE_READY);
  EXPECT_EQ(echo.seen, out);
  EXPECT_EQ(in[0], 0xFF);
  for (std::size_t i = 1; i < in.size(); ++i) ASSERT_EQ(in[i], out[i - 1]) << i;
  // 48 MHz / 32 = 1.5 MHz: 8 clocks a frame.
  double frame_ns = 8 * 32 * 1e9 / 48e6;
  EXPECT_GE(static_cast<double>(took), 300 * frame_ns);
  EXPECT_LE(static_cast<double>(took), 300 * frame_ns * 1.25);
  expect_no_violations();
}

TEST_F(SpiHal, AccessWidthToTheDataRegisterDecidesHowManyFramesMove) {
  uint32_t word = 0, byte = 0, level_before = 0;
  run([&] {
    SPI_TypeDef* spi = hspi1.Instance;
    SET_BIT(spi->CR1, SPI_CR1_SPE);
    WRITE_REG8(spi->DR, 0xA5);     // one frame
    WRITE_REG(spi->DR, 0x1234);    // a wider access packs two frames, low byte first
    wait_idle(spi);
    level_before = READ_REG(spi->SR) & SPI_SR_FRLVL;
    word = READ_REG(spi->DR) & 0xFFFF;  // two frames back
    byte = READ_REG8(spi->DR);          // the third
  });
  EXPECT_EQ(echo.seen, (std::vector<uint8_t>{0xA5, 0x34, 0x12}));
  EXPECT_EQ(level_before, SPI_SR_FRLVL);  // three frames waiting: three quarters or more
  EXPECT_EQ(word, 0xA5FFu);
  EXPECT_EQ(byte, 0x34u);
  expect_no_violations();
}

TEST_F(SpiHal, ReceiveFlagFollowsTheFifoThreshold) {
  uint32_t after_one = 0, after_two = 0;
  HAL_StatusTypeDef st = HAL_OK;
  uint8_t tx = 0x42, rx = 0;
  run([&] {
    SPI_TypeDef* spi = hspi1.Instance;
    CLEAR_BIT(spi->CR2, SPI_CR2_FRXTH);  // RXNE only once half the FIFO (two frames) is full
    SET_BIT(spi->CR1, SPI_CR1_SPE);
    WRITE_REG8(spi->DR, 0x01);
    wait_idle(spi);
    after_one = READ_REG(spi->SR) & SPI_SR_RXNE;
    WRITE_REG8(spi->DR, 0x02);
    wait_idle(spi);
    after_two = READ_REG(spi->SR) & SPI_SR_RXNE;
    (void)READ_REG(spi->DR);
    // A byte-by-byte exchange can then never see its byte arrive.
    st = HAL_SPI_TransmitReceive(&hspi1, &tx, &rx, 1, 20);
  });
  EXPECT_EQ(after_one, 0u);
  EXPECT_EQ(after_two, SPI_SR_RXNE);
  EXPECT_EQ(st, HAL_TIMEOUT);
  EXPECT_EQ(hspi1.ErrorCode, HAL_SPI_ERROR_FLAG);
}

TEST_F(SpiHal, MasterWithSoftwareSelectButNoSsiIsAModeFault) {
  HAL_StatusTypeDef init = HAL_ERROR, st = HAL_OK;
  uint32_t cr1 = 0;
  uint8_t b = 0x55;
  run([&] {
    HAL_SPI_DeInit(&hspi1);
    hspi1.Init.Mode = SPI_CR1_MSTR;  // SSI left out
    init = HAL_SPI_Init(&hspi1);
    st = HAL_SPI_Transmit(&hspi1, &b, 1, 20);
    cr1 = READ_REG(hspi1.Instance->CR1);
  });
  EXPECT_EQ(init, HAL_OK);
  EXPECT_EQ(st, HAL_ERROR);
  EXPECT_EQ(hspi1.ErrorCode, HAL_SPI_ERROR_MODF);
  EXPECT_EQ(cr1 & (SPI_CR1_SPE | SPI_CR1_MSTR), 0u);  // the fault drops the master out
  EXPECT_TRUE(echo.seen.empty());
}

}  // namespace
