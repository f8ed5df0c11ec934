// The HAL's I2C master over the register-level controller model: register
// writes and reads with 8- and 16-bit indices, long reads across NBYTES
// reloads, NACKs, a stalled bus, and the time a transfer takes on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/common/register_device.h"
#include "hal.h"
#include "main.h"
#include "unit/board_fixture.h"

namespace {

using sim::I2cAck;

// A register-map chip that logs what it sees on the bus.
class LoggingChip : public sim::I2cRegisterDevice {
 public:
  LoggingChip(sim::Mcu& m, int index_bytes) : I2cRegisterDevice(0x400, index_bytes), m_(m) { reset(); }
  std::string_view name() const override { return "logging chip"; }

  int nack_data_after = -1;  // data bytes acknowledged before a NACK
  std::vector<std::string> log;

  I2cAck i2c_start(bool read) override {
    log.push_back(read ? "S R" : "S W");
    return I2cRegisterDevice::i2c_start(read);
  }
  I2cAck i2c_write(uint8_t byte) override {
    char text[8];
    std::snprintf(text, sizeof text, "W %02X", byte);
    log.push_back(text);
    if (nack_data_after >= 0 && written_++ >= nack_data_after) return I2cAck::Nack;
    return I2cRegisterDevice::i2c_write(byte);
  }
  uint8_t i2c_read(bool last) override {
    log.push_back(last ? "R last" : "R");
    return I2cRegisterDevice::i2c_read(last);
  }
  void i2c_stop() override {
    log.push_back("P");
    I2cRegisterDevice::i2c_stop();
  }

 protected:
  sim::Nanos now() const override { return m_.now(); }

 private:
  sim::Mcu& m_;
  int written_ = 0;
};

constexpr uint8_t kChip7 = 0x50;  // no chip of the board answers here
constexpr uint16_t kChip8 = kChip7 << 1;

class I2cHal : public ::testing::Test {
 protected:
  // Runs `body` on the processor once the microcontroller is set up.
  void run(const std::function<void()>& body) {
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      body();
    }));
  }
  static uint32_t isr(I2C_HandleTypeDef& h) { return READ_REG(h.Instance->ISR); }

  sim::Board board;
  sim::Mcu& m = board.mcu();
};

TEST_F(I2cHal, TimingIsTakenOnlyWhileTheControllerIsDisabled) {
  uint32_t timing_after_reinit = 0, timing_after_poke = 0;
  std::size_t violations_after_reinit = 0;
  ASSERT_TRUE(test::returns(board, [&] {
    main_function();
    HAL_I2C_Init(&hi2c2);  // as after a wake-up: the controller is still enabled
    timing_after_reinit = READ_REG(I2C2->TIMINGR);
    violations_after_reinit = m.bus_violations().size();
    WRITE_REG(I2C2->TIMINGR, 0x10420F13);
    timing_after_poke = READ_REG(I2C2->TIMINGR);
  }));
  EXPECT_EQ(timing_after_reinit, 0x2010091Au);
  EXPECT_EQ(violations_after_reinit, 0u);
  EXPECT_EQ(timing_after_poke, 0x2010091Au);
  ASSERT_EQ(m.bus_violations().size(), 1u);
  EXPECT_NE(m.bus_violations()[0].what.find("TIMINGR"), std::string::npos);
}

TEST_F(I2cHal, ReceiveDmaChannelIsSetUpAndLeftDisabled) {
  run([] {});
  // Peripheral to memory, memory increment, bytes, normal mode, low priority.
  EXPECT_EQ(m.dma1.channel(3).ccr, 1u << 7);
}

struct IndexCase {
  const char* name;
  int index_bytes;
  uint16_t mem_size;
  uint16_t reg;
  std::vector<std::string> read_log;  // what the chip sees during the read
  friend void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }
};

class RegisterAccess : public I2cHal, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(RegisterAccess, WritesThenReadsBackAfterARepeatedStart) {
  const IndexCase& c = GetParam();
  LoggingChip chip(m, c.index_bytes);
  m.i2c2.attach(kChip7, &chip);
  uint8_t out[3] = {0x11, 0x22, 0x33};
  uint8_t in[3] = {};
  HAL_StatusTypeDef wr = HAL_ERROR, rd = HAL_ERROR;
  run([&] {
    wr = HAL_I2C_Mem_Write(&hi2c2, kChip8, c.reg, c.mem_size, out, 3, 100);
    chip.log.clear();
    rd = HAL_I2C_Mem_Read(&hi2c2, kChip8, c.reg, c.mem_size, in, 3, 100);
  });
  EXPECT_EQ(wr, HAL_OK);
  EXPECT_EQ(rd, HAL_OK);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chip.peek(static_cast<uint16_t>(c.reg + i)), out[i]);
    EXPECT_EQ(in[i], out[i]);
  }
  // No stop between the register index and the read: a repeated start.
  EXPECT_EQ(chip.log, c.read_log);
  EXPECT_TRUE(chip.violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Indices, RegisterAccess,
    ::testing::Values(IndexCase{"EightBit", 1, I2C_MEMADD_SIZE_8BIT, 0x42,
                                {"S W", "W 42", "S R", "R", "R", "R last", "P"}},
                      IndexCase{"SixteenBit", 2, I2C_MEMADD_SIZE_16BIT, 0x0123,
                                {"S W", "W 01", "W 23", "S R", "R", "R", "R last", "P"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cHal, LongTransfersContinueAcrossNbytesReloads) {
  LoggingChip chip(m, 2);
  m.i2c1.attach(kChip7, &chip);
  std::vector<uint8_t> out(300), in(300);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  HAL_StatusTypeDef wr = HAL_ERROR, rd = HAL_ERROR;
  run([&] {
    wr = HAL_I2C_Mem_Write(&hi2c1, kChip8, 0x0010, I2C_MEMADD_SIZE_16BIT, out.data(), 300, 1000);
    chip.log.clear();
    rd = HAL_I2C_Master_Receive(&hi2c1, kChip8, in.data(), 300, 1000);
  });
  ASSERT_EQ(wr, HAL_OK);
  ASSERT_EQ(rd, HAL_OK);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(chip.peek(static_cast<uint16_t>(0x10 + i)), out[i]) << i;
  // The plain read goes on from where the write left the index.
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], chip.peek(static_cast<uint16_t>(0x10 + 300 + i))) << i;
  // One start, 300 reads of which only the last is not acknowledged, one stop.
  ASSERT_EQ(chip.log.size(), 302u);
  EXPECT_EQ(chip.log.front(), "S R");
  EXPECT_EQ(chip.log[chip.log.size() - 2], "R last");
  EXPECT_EQ(std::count(chip.log.begin(), chip.log.end(), "R last"), 1);
  EXPECT_EQ(chip.log.back(), "P");
}

struct NackCase {
  const char* name;
  bool attached;
  bool nack_address;
  int nack_data_after;
  friend void PrintTo(const NackCase& c, std::ostream* os) { *os << c.name; }
};

class Nack : public I2cHal, public ::testing::WithParamInterface<NackCase> {};

TEST_P(Nack, EndsInErrorWithTheStopSentAndTheBusUsableAgain) {
  const NackCase& c = GetParam();
  LoggingChip chip(m, 1);
  chip.nack = c.nack_address;
  chip.nack_data_after = c.nack_data_after;
  if (c.attached) m.i2c2.attach(kChip7, &chip);
  LoggingChip good(m, 1);
  m.i2c2.attach(kChip7 + 1, &good);
  uint8_t out[3] = {0x01, 0x02, 0x03};
  HAL_StatusTypeDef st = HAL_OK, after = HAL_ERROR;
  uint32_t error = 0, flags = 0, cr2 = 0;
  run([&] {
    st = HAL_I2C_Master_Transmit(&hi2c2, kChip8, out, 3, 100);
    error = hi2c2.ErrorCode;
    flags = isr(hi2c2);
    cr2 = READ_REG(hi2c2.Instance->CR2);
    after = HAL_I2C_Mem_Write(&hi2c2, (kChip7 + 1) << 1, 0x05, I2C_MEMADD_SIZE_8BIT, out, 1, 100);
  });
  EXPECT_EQ(st, HAL_ERROR);
  EXPECT_EQ(error, HAL_I2C_ERROR_AF);
  EXPECT_EQ(flags & (I2C_ISR_NACKF | I2C_ISR_STOPF | I2C_ISR_BUSY | I2C_ISR_TXIS), 0u);
  EXPECT_EQ(cr2, 0u);
  if (c.attached) EXPECT_EQ(chip.log.back(), "P");
  EXPECT_EQ(after, HAL_OK);
  EXPECT_EQ(good.peek(0x05), 0x01);
}

INSTANTIATE_TEST_SUITE_P(Cases, Nack,
                         ::testing::Values(NackCase{"NoDeviceAtTheAddress", false, false, -1},
                                           NackCase{"AddressRefused", true, true, -1},
                                           NackCase{"SecondDataByteRefused", true, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(I2cHal, StalledBusEndsInTimeoutWithinTheTimeoutAndRecovers) {
  LoggingChip chip(m, 1);
  chip.poke(0x07, 0x5A);
  m.i2c2.attach(kChip7, &chip);
  HAL_StatusTypeDef stalled = HAL_OK, later = HAL_ERROR;
  uint32_t elapsed = 0, error = 0;
  uint8_t value = 0;
  run([&] {
    chip.stall = true;
    uint32_t t0 = HAL_GetTick();
    stalled = HAL_I2C_Mem_Read(&hi2c2, kChip8, 0x07, I2C_MEMADD_SIZE_8BIT, &value, 1, 100);
    elapsed = HAL_GetTick() - t0;
    error = hi2c2.ErrorCode;
    chip.stall = false;
    later = HAL_I2C_Mem_Read(&hi2c2, kChip8, 0x07, I2C_MEMADD_SIZE_8BIT, &value, 1, 100);
  });
  EXPECT_EQ(stalled, HAL_TIMEOUT);
  EXPECT_GE(elapsed, 100u);
  EXPECT_LE(elapsed, 101u);
  EXPECT_EQ(error, HAL_I2C_ERROR_TIMEOUT);
  EXPECT_EQ(later, HAL_OK);
  EXPECT_EQ(value, 0x5A);
}

// SCL period from the reference manual: ((SCLL+1) + (SCLH+1)) * (PRESC+1)
// kernel clocks, plus the synchronisation of both edges (2 to 3 kernel
// clocks each) and the analog filter (50 to 260 ns each).
struct WireCase {
  const char* name;
  I2C_HandleTypeDef* handle;
  sim::I2c sim::Mcu::*bus;
  double kernel_hz;
  friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class WireTime : public I2cHal, public ::testing::WithParamInterface<WireCase> {};

TEST_P(WireTime, FollowsTheTimingRegisterAndTheKernelClock) {
  const WireCase& c = GetParam();
  LoggingChip chip(m, 1);
  (m.*c.bus).attach(kChip7, &chip);
  uint8_t out[20] = {};
  sim::Nanos start = 0, end = 0;
  uint32_t timing = 0;
  HAL_StatusTypeDef st = HAL_ERROR;
  run([&] {
    timing = READ_REG(c.handle->Instance->TIMINGR);
    start = m.now();
    st = HAL_I2C_Master_Transmit(c.handle, kChip8, out, 20, 100);
    end = m.now();
  });
  ASSERT_EQ(st, HAL_OK);
  double presc = (timing >> 28) + 1, sclh = ((timing >> 8) & 0xFF) + 1, scll = (timing & 0xFF) + 1;
  double tick_ns = 1e9 / c.kernel_hz;
  double min_bit = (scll + sclh) * presc * tick_ns + 2 * 2 * tick_ns + 2 * 50;
  double max_bit = (scll + sclh) * presc * tick_ns + 2 * 3 * tick_ns + 2 * 260;
  // Start, address and 20 data bytes with their acknowledges, stop.
  double bits = 1 + 9 + 20 * 9 + 1;
  double took = static_cast<double>(end - start);
  EXPECT_GE(took, bits * min_bit);
  EXPECT_LE(took, bits * max_bit + 20'000);  // and a little time for the processor
}

INSTANTIATE_TEST_SUITE_P(Buses, WireTime,
                         ::testing::Values(WireCase{"I2c1OnTheHsi", &hi2c1, &sim::Mcu::i2c1, 8e6},
                                           WireCase{"I2c2OnPclk", &hi2c2, &sim::Mcu::i2c2, 48e6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
