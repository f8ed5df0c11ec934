// The CSV log on a real FAT32 image: header, fixed-width records, read-back,
// deletion and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Board_Functions.h"
#include "eg21_functions.h"
#include "unit/board_fixture.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

using namespace storage_test;

namespace {

const std::string kHeader =
    "IMEI,DATE,TIME,VBAT,LAT,LONG,BME-T,BME-H,BME-P,MLX-T,MLX-O,TOF,DS18B20,ALS,WHITE,\r\n";

void fill_records(int i) {
  std::memcpy(eg21.IMEI_Number, "866834041644845", 15);
  std::strcpy(rtc_date, "05-11-2024");
  std::snprintf(rtc_time, sizeof rtc_time, "08:15:%02d", i % 60);
  rtc.Battery_voltage = 4.16f;
  eg21.GPS_Start_Status = 0;
  SensorBME.Temperature = 23.456f + i;
  SensorBME.Humidity = 45.6f;
  SensorBME.Pressure = 101.32f;
  SensorMLX.Object = 31.5f;
  SensorMLX.Ambient = -4.25f;
  tof.distance_value = 65535;
  SensorDS18b20.Temperature = 19.0625f;
  SensorALS.als = 12345;
  SensorALS.white = 7;
}

// Without a position LAT and LONG are blanks of their widths, so every
// record of a run has the header's columns and the same length.
const std::string kRecord0 =
    "866834041644845,05-11-2024,08:15:00,4.2,          ,          ,23.46,45.60,101.3,31.50,-4.25,9999,19.06,"
    "9999,   7\r\n";

size_t fields(const std::string& line) { return static_cast<size_t>(std::count(line.begin(), line.end(), ',')); }

TEST(SdLog, HeaderRecordsReadBackAndDeletion) {
  ScratchDir dir;
  std::string img = dir.file("card.img");
  auto board = std::make_unique<sim::Board>(with_card(img));
  uint8_t cleared_missing = 9, cleared = 9, cleared_again = 9;
  uint16_t first = 0, second = 0, third = 0, len_plain = 0, len_position = 0;
  std::string read0, read1;
  uint32_t loc1 = 0;
  ASSERT_TRUE(test::runs(*board, [&] {
    main_function();
    EXPECT_EQ(mount_SD_card(), FR_OK);
    cleared_missing = ClearSDcard();
    fill_records(0);
    first = UpdateSDcard();
    len_plain = SDCard_rec_length;
    fill_records(1);
    second = UpdateSDcard();
    ReadSDCard(1);
    loc1 = location_val;
    read1.assign(reinterpret_cast<char*>(sd_Card_Array), SDCard_rec_length);
    ReadSDCard(0);
    read0.assign(reinterpret_cast<char*>(sd_Card_Array), SDCard_rec_length);
    fill_records(2);
    eg21.GPS_Start_Status = 1;
    std::memcpy(eg21.Latitude_array, "52.1234567890", 13);
    std::memcpy(eg21.Longitude_array, "13.5432109876", 13);
    third = UpdateSDcard();
    len_position = SDCard_rec_length;
  }));
  EXPECT_EQ(cleared_missing, 0) << "deleting a missing file is no success";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(third, 3);
  EXPECT_EQ(len_plain, 114);
  EXPECT_EQ(len_position, 114);
  EXPECT_EQ(loc1, 83u + 114u) << "read-back offset skips the header";
  EXPECT_EQ(read0, kRecord0);
  EXPECT_EQ(read1.substr(0, 66), kRecord0.substr(0, 33) + "01,4.2,          ,          ,24.4");
  // The header ends in a comma; a record does not.
  EXPECT_EQ(fields(kRecord0) + 1, fields(kHeader));

  auto check = fsck(img);
  EXPECT_EQ(check.status, 0) << check.output;
  std::string csv = mtools_read(img, "TData.csv").output;
  board.reset();
  ASSERT_EQ(csv.size(), 83u + 3 * 114);
  EXPECT_EQ(csv.substr(0, 83), kHeader);
  EXPECT_EQ(csv.substr(83, 114), kRecord0);
  EXPECT_EQ(csv.substr(83 + 2 * 114, 114),
            "866834041644845,05-11-2024,08:15:02,4.2,52.1234567,13.5432109,25.46,45.60,101.3,31.50,-4.25,9999,"
            "19.06,9999,   7\r\n");

  sim::Board again(with_card(img));
  ASSERT_TRUE(test::runs(again, [&] {
    main_function();
    mount_SD_card();
    cleared = ClearSDcard();
    cleared_again = ClearSDcard();
  }));
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(cleared_again, 0);
  EXPECT_NE(mtools_read(img, "TData.csv").status, 0);
  EXPECT_EQ(fsck(img).status, 0);
}

TEST(SdLog, EveryColumnEnabledGivesTheLongestRecord) {
  ScratchDir dir;
  std::string img = dir.file("card.img");
  sim::Board board(with_card(img));
  uint16_t len = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    ADXL345_ENABLE = ADXL375_ENABLE = 1;
    mount_SD_card();
    fill_records(0);
    eg21.GPS_Start_Status = 1;
    SesnorADXL345.G_X = -123.456f;  // "-123.456" cut to five bytes
    UpdateSDcard();
    len = SDCard_rec_length;
  }));
  EXPECT_EQ(len, 150);
  EXPECT_LE(len, sizeof sd_Card_Array);
  std::string csv = mtools_read(img, "TData.csv").output;
  EXPECT_EQ(csv.substr(0, csv.find('\n') + 1),
            "IMEI,DATE,TIME,VBAT,LAT,LONG,BME-T,BME-H,BME-P,MLX-T,MLX-O,TOF,345-Xg,345-Yg,345-Zg,375-Xg,375-Yg,"
            "375-Zg,DS18B20,ALS,WHITE,\r\n");
  EXPECT_NE(csv.find(",-123.,"), std::string::npos) << csv;
}

// Cards that fail: nothing is counted and the log tries again next time.
TEST(SdLog, FailedAppendsAreNotCounted) {
  struct Case {
    const char* card;
    bool file_exists;
  };
  for (Case c : {Case{R"({"present": false})", false}, Case{R"({"refuse_writes": true})", false},
                 Case{R"({"removed_at": "2s"})", true}}) {
    ScratchDir dir;
    std::string img = dir.file("card.img");
    sim::Board board(with_card(img, c.card));
    uint16_t before = 0, after = 0, len = 99;
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      mount_SD_card();
      fill_records(0);
      before = UpdateSDcard();
      HAL_Delay(2000);
      after = UpdateSDcard();
      len = SDCard_rec_length;
    }));
    EXPECT_EQ(before, c.file_exists ? 1 : 0) << c.card;
    EXPECT_EQ(after, before) << c.card;
    EXPECT_EQ(len, 0) << c.card;
  }
}

TEST(SdLog, AFileDeletedBehindTheLogIsRecreatedWithItsHeader) {
  ScratchDir dir;
  std::string img = dir.file("card.img");
  sim::Board board(with_card(img));
  uint16_t n1 = 0, n2 = 0, n3 = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    mount_SD_card();
    fill_records(0);
    n1 = UpdateSDcard();
    n2 = UpdateSDcard();
    f_unlink("TDATA.CSV");
    n3 = UpdateSDcard();
  }));
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 2);
  EXPECT_EQ(n3, 1);
  EXPECT_EQ(mtools_read(img, "TData.csv").output, kHeader + kRecord0);
}

}  // namespace

namespace {

TEST(SdLog, ReinitAfterSleepKeepsTheLog) {
  ScratchDir dir;
  std::string img = dir.file("card.img");
  sim::Board board(with_card(img));
  uint16_t n = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    mount_SD_card();
    fill_records(0);
    UpdateSDcard();
    UpdateSDcard();
    Veltor_Reinit();
    fill_records(0);  // the re-start read the sensors again
    n = UpdateSDcard();
  }));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(mtools_read(img, "TData.csv").output, kHeader + kRecord0 + kRecord0 + kRecord0);
}

}  // namespace

namespace {

// A start with the sensors switched off (no detection messages to wait for).
void quick_start() {
  ALS_ENABLE = BME_ENABLE = DS18B20_ENABLE = MLX_ENABLE = TOF_ENABLE = 0;
  Veltor_Start();
}

// Each start keeps the log it finds under the next number and begins a
// fresh one; files the log did not make stay as they are.
TEST(SdLog, StartKeepsThePreviousLogsUnderNumbers) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 32, 34816);
  ASSERT_EQ(run("echo kept > '" + dir.file("notes.txt") + "' && MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' '" +
                dir.file("notes.txt") + "' ::OUTBOX.TXT")
                .status,
            0);
  std::vector<std::string> logs;
  for (int start = 0; start < 3; ++start) {
    sim::Board board(with_card(img));
    ASSERT_TRUE(test::runs(board, [&] {
      quick_start();
      fill_records(start);
      for (int i = 0; i <= start; ++i) UpdateSDcard();
    }));
    logs.push_back(mtools_read(img, "TData.csv").output);
  }
  EXPECT_EQ(mtools_read(img, "TData001.csv").output, logs[0]);
  EXPECT_EQ(mtools_read(img, "TData002.csv").output, logs[1]);
  EXPECT_NE(mtools_read(img, "TData003.csv").status, 0);
  EXPECT_EQ(std::count(logs[2].begin(), logs[2].end(), '\n'), 4) << logs[2];
  EXPECT_EQ(mtools_read(img, "OUTBOX.TXT").output, "kept\n");
  auto check = fsck(img);
  EXPECT_EQ(check.status, 0) << check.output;
}

// With every number used, the oldest goes and the others move down in their
// order before the previous log takes the next number.
TEST(SdLog, UsedUpNumbersMoveDown) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 12, 1024);
  std::string put;
  for (const char* name : {"TData003.csv", "TData500.csv", "TData999.csv", "TData.csv"})
    put += "echo " + std::string(name) + " > '" + dir.file("f") + "' && MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' '" +
           dir.file("f") + "' ::" + name + " && ";
  ASSERT_EQ(run(put + "true").status, 0);
  sim::Board board(with_card(img));
  ASSERT_TRUE(test::runs(board, [] { quick_start(); }));
  EXPECT_EQ(mtools_read(img, "TData001.csv").output, "TData500.csv\n");
  EXPECT_EQ(mtools_read(img, "TData002.csv").output, "TData999.csv\n");
  EXPECT_EQ(mtools_read(img, "TData003.csv").output, "TData.csv\n");
  EXPECT_EQ(mtools_read(img, "TData.csv").output, "IMEI,DATE,TIME,VBAT,LAT,LONG,\r\n");
  EXPECT_NE(mtools_read(img, "TData500.csv").status, 0);
  EXPECT_NE(mtools_read(img, "TData999.csv").status, 0);
  EXPECT_EQ(fsck(img).status, 0);
}

// A card filled by kept logs: the append that finds no room deletes the
// oldest and goes again, so every record of the run is whole and counted.
TEST(SdLog, FullCardGivesUpTheOldestKeptLog) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 12, 512);
  // Two old logs that leave room for some 40 to 70 records (each bounded
  // by the card's size, whatever mdir printed).
  std::string fill = "MTOOLS_SKIP_CHECK=1; export MTOOLS_SKIP_CHECK; free=$(mdir -i '" + img +
                     "' :: | grep 'bytes free' | tr -dc 0-9); "
                     "n=$(( (free - 8192) / 2 )); [ \"$n\" -gt 0 ] && [ \"$n\" -lt 524288 ] || exit 9; "
                     "head -c $n /dev/zero | tr '\\0' 'a' > '" + dir.file("a") + "' && " +
                     "cp '" + dir.file("a") + "' '" + dir.file("b") + "' && " + "mcopy -i '" + img + "' '" +
                     dir.file("a") + "' ::TData001.csv && mcopy -i '" + img + "' '" + dir.file("b") +
                     "' ::TData002.csv";
  auto filled = run(fill);
  ASSERT_EQ(filled.status, 0) << filled.output;
  std::vector<uint16_t> counts;
  sim::Board board(with_card(img));
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    mount_SD_card();
    fill_records(0);
    for (int i = 0; i < 150; ++i) counts.push_back(UpdateSDcard());
  }));
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], i + 1) << "append " << i;
  EXPECT_NE(mtools_read(img, "TData001.csv").status, 0) << "the oldest kept log went";
  EXPECT_EQ(mtools_read(img, "TData002.csv").status, 0) << "the newer one stayed";
  std::string csv = mtools_read(img, "TData.csv").output;
  EXPECT_EQ(csv.size(), kHeader.size() + 150 * kRecord0.size());
  EXPECT_EQ(csv.substr(csv.size() - kRecord0.size()), kRecord0);
  EXPECT_EQ(fsck(img).status, 0);
}

}  // namespace
