// The SD card block driver against the card model, per card kind and fault.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Board_Functions.h"
#include "diskio.h"
#include "fatfs.h"
#include "fatfs_sd.h"
#include "unit/board_fixture.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

using namespace storage_test;

namespace {

constexpr uint32_t kRawSectors = 4096;  // 2 MB

// A raw image whose sector n holds n's low byte followed by a pattern.
std::string raw_image(const ScratchDir& dir) {
  std::string path = dir.file("raw.img");
  std::ofstream f(path, std::ios::binary);
  std::vector<char> sector(512);
  for (uint32_t n = 0; n < kRawSectors; ++n) {
    for (int i = 0; i < 512; ++i) sector[i] = static_cast<char>((n + i) & 0xFF);
    f.write(sector.data(), 512);
  }
  return path;
}

bool sector_ok(const uint8_t* buf, uint32_t n) {
  for (int i = 0; i < 512; ++i)
    if (buf[i] != static_cast<uint8_t>((n + i) & 0xFF)) return false;
  return true;
}

struct Kind {
  const char* type;
  uint32_t address_of_sector_100;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.type; }

class DriverByKind : public ::testing::TestWithParam<Kind> {};

TEST_P(DriverByKind, InitialisesReadsAndWritesWithTheCardsAddressing) {
  ScratchDir dir;
  sim::Board board(with_card(raw_image(dir), std::string(R"({"type":")") + GetParam().type + "\"}"));
  auto* card = board.device<sim::SdCard>();
  ASSERT_NE(card, nullptr);
  DSTATUS st = 0xFF;
  DRESULT rd = RES_ERROR, wr = RES_ERROR, rd2 = RES_ERROR, multi_w = RES_ERROR, multi_r = RES_ERROR;
  uint32_t count = 0;
  static uint8_t buf[512], two[1024], back[1024];
  uint32_t read_arg = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    st = SD_disk_initialize(0);
    rd = SD_disk_read(0, buf, 100, 1);
    read_arg = card->last_data_address().value_or(0);
    bool first_ok = rd == RES_OK && sector_ok(buf, 100);
    if (!first_ok) rd = RES_ERROR;
    std::memset(buf, 0x5A, sizeof buf);
    wr = SD_disk_write(0, buf, 7, 1);
    std::memset(buf, 0, sizeof buf);
    rd2 = SD_disk_read(0, buf, 7, 1);
    for (int i = 0; i < 1024; ++i) two[i] = static_cast<uint8_t>(i * 7);
    multi_w = SD_disk_write(0, two, 200, 2);
    multi_r = SD_disk_read(0, back, 200, 2);
    SD_disk_ioctl(0, GET_SECTOR_COUNT, &count);
  }));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(rd, RES_OK);
  EXPECT_EQ(read_arg, GetParam().address_of_sector_100);
  EXPECT_EQ(wr, RES_OK);
  EXPECT_EQ(rd2, RES_OK);
  EXPECT_EQ(buf[0], 0x5A);
  EXPECT_EQ(buf[511], 0x5A);
  EXPECT_EQ(multi_w, RES_OK);
  EXPECT_EQ(multi_r, RES_OK);
  EXPECT_EQ(std::memcmp(two, back, sizeof two), 0);
  EXPECT_EQ(count, kRawSectors);
  EXPECT_EQ(card->blocks_written(), 3u);
  for (const auto& v : card->violations()) ADD_FAILURE() << v.what;
  // What reached the image file.
  std::string img = read_file(card->image_path());
  EXPECT_EQ(static_cast<uint8_t>(img[7 * 512]), 0x5A);
  EXPECT_EQ(std::memcmp(img.data() + 200 * 512, two, sizeof two), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DriverByKind,
                         ::testing::Values(Kind{"sdhc", 100}, Kind{"sdsc_v2", 51200}, Kind{"sdsc_v1", 51200},
                                           Kind{"mmc", 51200}),
                         [](const auto& info) { return std::string(info.param.type); });

// Drive numbers, counts and power requests that the driver answers itself.
TEST(Driver, ArgumentEdgeCases) {
  ScratchDir dir;
  sim::Board board(with_card(raw_image(dir)));
  auto* card = board.device<sim::SdCard>();
  struct Row {
    const char* what;
    int got;
    int want;
  };
  std::vector<Row> rows;
  uint64_t commands_before_size = 0, commands_after_size = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    static uint8_t buf[512];
    uint8_t power[2] = {2, 0xEE};
    rows.push_back({"power query before any power-up", SD_disk_ioctl(0, CTRL_POWER, power), RES_OK});
    rows.push_back({"power flag before any power-up", power[1], 0});
    rows.push_back({"read before initialisation", SD_disk_read(0, buf, 0, 1), RES_NOTRDY});
    rows.push_back({"sync before initialisation", SD_disk_ioctl(0, CTRL_SYNC, nullptr), RES_NOTRDY});
    rows.push_back({"initialise drive 1", SD_disk_initialize(1), STA_NOINIT});
    rows.push_back({"status of drive 1", SD_disk_status(1), STA_NOINIT});
    rows.push_back({"initialise drive 0", SD_disk_initialize(0), 0});
    rows.push_back({"status of drive 0", SD_disk_status(0), 0});
    rows.push_back({"read on drive 1", SD_disk_read(1, buf, 0, 1), RES_PARERR});
    rows.push_back({"write on drive 1", SD_disk_write(1, buf, 0, 1), RES_PARERR});
    rows.push_back({"ioctl on drive 1", SD_disk_ioctl(1, CTRL_SYNC, nullptr), RES_PARERR});
    rows.push_back({"read of 0 sectors", SD_disk_read(0, buf, 0, 0), RES_PARERR});
    rows.push_back({"write of 0 sectors", SD_disk_write(0, buf, 0, 0), RES_PARERR});
    power[1] = 0xEE;
    rows.push_back({"power query after start", SD_disk_ioctl(0, CTRL_POWER, power), RES_OK});
    rows.push_back({"power flag after start", power[1], 1});
    power[0] = 7;
    rows.push_back({"unknown power request", SD_disk_ioctl(0, CTRL_POWER, power), RES_PARERR});
    uint16_t size = 0;
    commands_before_size = card->commands();
    rows.push_back({"sector size", SD_disk_ioctl(0, GET_SECTOR_SIZE, &size), RES_OK});
    commands_after_size = card->commands();
    rows.push_back({"sector size value", size, 512});
    rows.push_back({"block size is not offered", SD_disk_ioctl(0, GET_BLOCK_SIZE, &size), RES_PARERR});
    uint8_t reg[16] = {};
    rows.push_back({"CSD", SD_disk_ioctl(0, MMC_GET_CSD, reg), RES_OK});
    rows.push_back({"CSD version 2", reg[0] >> 6, 1});
    rows.push_back({"CID", SD_disk_ioctl(0, MMC_GET_CID, reg), RES_OK});
    uint8_t ocr[4] = {};
    rows.push_back({"OCR", SD_disk_ioctl(0, MMC_GET_OCR, ocr), RES_OK});
    rows.push_back({"OCR: powered up, high capacity", ocr[0] & 0xC0, 0xC0});
    rows.push_back({"read past the card's end", SD_disk_read(0, buf, kRawSectors, 1), RES_ERROR});
    rows.push_back({"sync with a ready card", SD_disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK});
    power[0] = 0;
    rows.push_back({"power off", SD_disk_ioctl(0, CTRL_POWER, power), RES_OK});
    power[0] = 2;
    SD_disk_ioctl(0, CTRL_POWER, power);
    rows.push_back({"power flag after power off", power[1], 0});
    rows.push_back({"still initialised after power off", SD_disk_read(0, buf, 1, 1), RES_OK});
  }));
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
  EXPECT_EQ(commands_after_size, commands_before_size) << "GET_SECTOR_SIZE talked to the card";
  for (const auto& v : card->violations()) ADD_FAILURE() << v.what;
}

// Cards that fail: the result of initialisation, then of a read and a write.
struct Fault {
  const char* name;
  const char* card;
  DSTATUS init;
  DRESULT read;
  DRESULT write;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class DriverFault : public ::testing::TestWithParam<Fault> {};

TEST_P(DriverFault, IsReportedAndBounded) {
  ScratchDir dir;
  sim::Board board(with_card(raw_image(dir), GetParam().card));
  DSTATUS st = 0xFF;
  DRESULT rd = RES_OK, wr = RES_OK;
  uint8_t power[2] = {2, 0xEE};
  sim::Nanos t0 = 0, t1 = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    t0 = board.now();
    st = SD_disk_initialize(0);
    t1 = board.now();
    static uint8_t buf[512] = {1, 2, 3};
    rd = SD_disk_read(0, buf, 5, 1);
    wr = SD_disk_write(0, buf, 5, 1);
    SD_disk_ioctl(0, CTRL_POWER, power);
  }));
  EXPECT_EQ(st, GetParam().init);
  EXPECT_EQ(rd, GetParam().read);
  EXPECT_EQ(wr, GetParam().write);
  EXPECT_EQ(power[1], st ? 0 : 1) << "power flag after initialisation";
  EXPECT_LT(t1 - t0, 1500 * sim::kMs) << "initialisation took too long";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DriverFault,
    ::testing::Values(Fault{"NoCard", R"({"present":false})", STA_NOINIT, RES_NOTRDY, RES_NOTRDY},
                      Fault{"NeverReady", R"({"never_ready":true})", STA_NOINIT, RES_NOTRDY, RES_NOTRDY},
                      Fault{"WrongCmd8Echo", R"({"cmd8_echo":85})", STA_NOINIT, RES_NOTRDY, RES_NOTRDY},
                      Fault{"RefusesWrites", R"({"refuse_writes":true})", 0, RES_OK, RES_ERROR},
                      Fault{"RemovedBeforeUse", R"({"removed_at":"1ms"})", STA_NOINIT, RES_NOTRDY, RES_NOTRDY},
                      Fault{"SlowToInitialise", R"({"init_ms":600})", 0, RES_OK, RES_OK},
                      Fault{"TooSlowToInitialise", R"({"init_ms":1500})", STA_NOINIT, RES_NOTRDY, RES_NOTRDY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Driver, SyncWaitsAtMostHalfASecondForABusyCard) {
  ScratchDir dir;
  sim::Board board(with_card(raw_image(dir)));
  auto* card = board.device<sim::SdCard>();
  DRESULT short_busy = RES_ERROR, long_busy = RES_OK, after = RES_ERROR;
  sim::Nanos waited = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    SD_disk_initialize(0);
    card->hold_busy_for(300 * sim::kMs);
    short_busy = SD_disk_ioctl(0, CTRL_SYNC, nullptr);
    card->hold_busy_for(800 * sim::kMs);
    sim::Nanos t = board.now();
    long_busy = SD_disk_ioctl(0, CTRL_SYNC, nullptr);
    waited = board.now() - t;
    HAL_Delay(400);
    after = SD_disk_ioctl(0, CTRL_SYNC, nullptr);
  }));
  EXPECT_EQ(short_busy, RES_OK);
  EXPECT_EQ(long_busy, RES_ERROR);
  EXPECT_GE(waited, 490 * sim::kMs);
  EXPECT_LE(waited, 520 * sim::kMs);
  EXPECT_EQ(after, RES_OK);
}

TEST(Driver, AWriteWhoseBusyNeverEndsIsBounded) {
  ScratchDir dir;
  sim::Board board(with_card(raw_image(dir), R"({"write_busy_us": 5000000})"));
  DRESULT wr = RES_ERROR, sync = RES_OK;
  sim::Nanos took = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    SD_disk_initialize(0);
    static uint8_t buf[512];
    sim::Nanos t = board.now();
    wr = SD_disk_write(0, buf, 3, 1);
    took = board.now() - t;
    sync = SD_disk_ioctl(0, CTRL_SYNC, nullptr);
  }));
  EXPECT_EQ(wr, RES_OK) << "the block was accepted";
  EXPECT_LE(took, 600 * sim::kMs);
  EXPECT_EQ(sync, RES_ERROR) << "the card is still busy";
}

TEST(Driver, RegistrationLinksDriveZeroOnceAndKeepsItsState) {
  ScratchDir dir;
  sim::Board board(with_card(raw_image(dir)));
  auto* card = board.device<sim::SdCard>();
  uint8_t first = 9, second = 9;
  std::string path;
  uint64_t commands_after_first = 0, commands_after_second = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    first = retUSER;
    path = USERPath;
    disk_initialize(0);
    commands_after_first = card->commands();
    MX_FATFS_Init();  // as after a wake-up
    second = retUSER;
    disk_initialize(0);
    commands_after_second = card->commands();
  }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(path, "0:/");
  EXPECT_GT(commands_after_first, 0u);
  EXPECT_EQ(commands_after_second, commands_after_first) << "the card was initialised twice";
}

}  // namespace
