// Power lost at every sector write of a log run, on cards of every FAT type
// and several cluster sizes: the FAT layer on a card in memory whose power
// goes after a given number of sector writes (a sector is stored whole or
// not at all). The run is what the firmware does: a fresh log with its
// header, then records appended field by field, each synced and closed.
// After every cut the card must hold the header and every synced record, at
// most the unfinished record more, and no chain crossed, broken or shorter
// than its file; every 50th card also goes through fsck.fat -n.
//
// POWERCUT_RECORDS raises the records of a run (more cut points per card).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fat/fat_check.h"
#include "fat/ram_disk.h"
#include "ff.h"

using fat_test::RamDisk;

namespace {

struct Card {
  const char* name;
  const char* mkfs;  // mkfs.fat options
  uint32_t size_kb;
  uint32_t partition_start = 0;  // a partition table in sector 0, as cards are sold
};

const Card kCards[] = {
    {"FAT12_512B_clusters", "-F 12 -s 1", 1024},    {"FAT12_2K_clusters", "-F 12 -s 4", 4096},
    {"FAT16_512B_clusters", "-F 16 -s 1", 8192},    {"FAT16_2K_clusters", "-F 16 -s 4", 16384},
    {"FAT16_8K_clusters", "-F 16 -s 16", 40960},    {"FAT16_one_FAT", "-F 16 -s 1 -f 1", 8192},
    {"FAT32_512B_clusters", "-F 32 -s 1", 34816},   {"FAT32_1K_clusters", "-F 32 -s 2", 67584},
    {"FAT32_one_FAT", "-F 32 -s 1 -f 1", 34816},
    {"FAT16_partitioned", "-F 16 -s 2", 16384, 2048},  {"FAT32_partitioned", "-F 32 -s 1", 34816, 8192},
};

// The record's fields as the log writes them, one f_write each (114 bytes).
const int kFieldBytes[] = {16, 20, 4, 10, 1, 10, 6, 6, 6, 6, 6, 5, 6, 5, 5, 2};
constexpr size_t kRecordBytes = 114;
constexpr size_t kHeaderBytes = 83;

std::string header() { return std::string(kHeaderBytes - 2, 'H') + "\r\n"; }
std::string record(int i) {
  std::string r;
  for (int f : kFieldBytes) r += std::string(static_cast<size_t>(f), static_cast<char>('a' + (i + static_cast<int>(r.size())) % 26));
  return r;
}

struct LogRun {
  int synced = 0;  // records whose sync and close both completed
  bool header_synced = false;
};

FATFS fs;
FIL fil;

// The log run until it ends or the power goes.
LogRun log_run(int records) {
  LogRun out;
  if (f_mount(&fs, "", 0) != FR_OK) return out;
  f_unlink("TData.csv");
  if (f_open(&fil, "TData.csv", FA_READ | FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) return out;
  UINT bw = 0;
  std::string h = header();
  bool ok = f_write(&fil, h.data(), static_cast<UINT>(h.size()), &bw) == FR_OK;
  ok = f_close(&fil) == FR_OK && ok;
  if (!ok) return out;
  out.header_synced = true;
  for (int i = 0; i < records; ++i) {
    if (f_open(&fil, "TData.csv", FA_READ | FA_WRITE) != FR_OK) return out;
    ok = f_lseek(&fil, fil.fsize) == FR_OK;
    std::string r = record(i);
    size_t at = 0;
    for (int f : kFieldBytes) {
      ok = ok && f_write(&fil, r.data() + at, static_cast<UINT>(f), &bw) == FR_OK && bw == static_cast<UINT>(f);
      at += static_cast<size_t>(f);
    }
    ok = ok && f_sync(&fil) == FR_OK;
    ok = f_close(&fil) == FR_OK && ok;
    if (!ok) return out;
    out.synced = i + 1;
  }
  return out;
}

std::string run_command(const std::string& cmd, int* status) {
  std::string out;
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// What fsck.fat -n may say about a card cut mid-append: clusters allocated
// but not yet in a file, a free count or a second FAT not yet updated, a
// chain longer than the size. Anything else is returned.
std::vector<std::string> unexpected_fsck(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    bool known = line.empty() || line.rfind("fsck.fat", 0) == 0 || line.find(" files, ") != std::string::npos ||
                 line.find("Leaving filesystem unchanged") != std::string::npos ||
                 line.find("Reclaimed") != std::string::npos || line.find("unused cluster") != std::string::npos ||
                 line.find("Free cluster summary") != std::string::npos ||
                 line.find("FATs differ") != std::string::npos ||
                 line.find("cluster chain length is >") != std::string::npos ||
                 line.find("Truncating file to") != std::string::npos || line.rfind("  ", 0) == 0 ||
                 line.rfind("/", 0) == 0;
    if (!known) out.push_back(line);
  }
  return out;
}

class PowerCutCampaign : public ::testing::TestWithParam<Card> {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::filesystem::temp_directory_path() / ("powercut-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
    std::cout << "[ figures  ] power-cut campaign: " << total_cuts_ << " cut points, " << fsck_runs_
              << " checked by fsck.fat, " << total_ms_ << " ms" << std::endl;
  }
  static inline std::filesystem::path tmp_;
  static inline uint64_t total_cuts_ = 0, fsck_runs_ = 0, total_ms_ = 0;
};

TEST_P(PowerCutCampaign, NoSyncedRecordLostNoChainCrossed) {
  const Card& card = GetParam();
  auto t0 = std::chrono::steady_clock::now();
  int records = 400;
  if (const char* env = std::getenv("POWERCUT_RECORDS")) records = std::max(1, std::atoi(env));

  std::string img = (tmp_ / (std::string(card.name) + ".img")).string();
  int status = -1;
  std::string offset = card.partition_start ? " --offset=" + std::to_string(card.partition_start) : "";
  std::string made = run_command("/usr/sbin/mkfs.fat -C -i 12345678 " + std::string(card.mkfs) + offset + " '" + img +
                                     "' " + std::to_string(card.size_kb),
                                 &status);
  ASSERT_EQ(status, 0) << made;
  std::vector<uint8_t> image;
  {
    std::ifstream in(img, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (card.partition_start) {
    // One primary partition (FAT16 or FAT32 with LBA) over the volume.
    uint8_t* e = image.data() + 446;
    e[4] = std::string(card.mkfs).find("-F 32") != std::string::npos ? 0x0C : 0x0E;
    uint32_t fields[2] = {card.partition_start, card.size_kb * 2};
    for (int f = 0; f < 2; ++f)
      for (int b = 0; b < 4; ++b) e[8 + 4 * f + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
    image[510] = 0x55, image[511] = 0xAA;
    std::fstream(img, std::ios::binary | std::ios::in | std::ios::out).write(reinterpret_cast<const char*>(image.data()), 512);
  }
  const std::vector<uint8_t> base = std::move(image);
  const uint32_t sectors = static_cast<uint32_t>(base.size() / RamDisk::kSector);
  auto layout = fat_test::read_layout(base.data() + size_t{card.partition_start} * RamDisk::kSector, card.partition_start);
  ASSERT_TRUE(layout.has_value());

  std::string reference = header();
  for (int i = 0; i < records; ++i) reference += record(i);

  // The uncut run: how many sector writes it takes.
  uint64_t writes = 0;
  {
    RamDisk disk(base, sectors);
    fat_test::attach(&disk);
    LogRun r = log_run(records);
    ASSERT_EQ(r.synced, records);
    writes = disk.writes();
    fat_test::attach(nullptr);
  }

  int kept_unfinished = 0;
  for (uint64_t cut = 0; cut < writes; ++cut) {
    RamDisk disk(base, sectors);
    disk.cut_after = cut;
    fat_test::attach(&disk);
    LogRun r = log_run(records);
    ASSERT_TRUE(disk.power_lost()) << card.name << " cut " << cut;
    fat_test::attach(nullptr);

    // The card after the restart, read by the checker and the FAT layer.
    RamDisk& card_now = disk;
    card_now.restore_power();
    auto reader = [&](uint64_t s, uint8_t* out) { return s < sectors && card_now.read(static_cast<uint32_t>(s), out); };
    auto check = fat_test::check_volume(*layout, reader);
    for (const auto& f : check.faults) ADD_FAILURE() << card.name << " cut at write " << cut << ": " << f;

    fat_test::attach(&card_now);
    std::string file;
    FRESULT opened = FR_NOT_READY;
    if (f_mount(&fs, "", 1) == FR_OK && (opened = f_open(&fil, "TData.csv", FA_READ)) == FR_OK) {
      file.assign(fil.fsize, '\0');
      UINT br = 0;
      EXPECT_EQ(f_read(&fil, file.data(), static_cast<UINT>(file.size()), &br), FR_OK) << card.name << " cut " << cut;
      file.resize(br);
      f_close(&fil);
    }
    fat_test::attach(nullptr);
    if (!r.header_synced) {
      // Cut while the log was being made: no file, or a header at most.
      EXPECT_TRUE(opened == FR_NO_FILE || opened == FR_OK) << card.name << " cut " << cut << ": " << opened;
      EXPECT_EQ(file, reference.substr(0, file.size())) << card.name << " cut " << cut;
      EXPECT_LE(file.size(), kHeaderBytes) << card.name << " cut " << cut;
      continue;
    }
    ASSERT_EQ(opened, FR_OK) << card.name << " cut " << cut;
    size_t want = kHeaderBytes + static_cast<size_t>(r.synced) * kRecordBytes;
    EXPECT_TRUE(file.size() == want || file.size() == want + kRecordBytes)
        << card.name << " cut " << cut << ": " << file.size() << " bytes after " << r.synced << " synced records";
    EXPECT_EQ(file, reference.substr(0, file.size())) << card.name << " cut " << cut;
    kept_unfinished += file.size() == want + kRecordBytes;

    if (cut % 50 == 0) {
      // The image with the sectors written laid over it (images are mostly holes).
      std::string cut_img = (tmp_ / "cut.img").string();
      int st = -1;
      run_command("cp --sparse=always '" + img + "' '" + cut_img + "'", &st);
      ASSERT_EQ(st, 0);
      {
        std::fstream out(cut_img, std::ios::binary | std::ios::in | std::ios::out);
        for (const auto& [sector, data] : card_now.written()) {
          out.seekp(static_cast<std::streamoff>(sector) * RamDisk::kSector);
          out.write(reinterpret_cast<const char*>(data.data()), RamDisk::kSector);
        }
      }
      if (card.partition_start) {
        // fsck.fat reads a volume, not a partitioned card.
        std::string volume = (tmp_ / "volume.img").string();
        run_command("dd if='" + cut_img + "' of='" + volume + "' bs=512 skip=" + std::to_string(card.partition_start) +
                        " conv=sparse status=none",
                    &st);
        ASSERT_EQ(st, 0);
        cut_img = volume;
      }
      std::string report = run_command("/usr/sbin/fsck.fat -n '" + cut_img + "'", &st);
      for (const auto& u : unexpected_fsck(report)) ADD_FAILURE() << card.name << " cut " << cut << ": " << u;
      ++fsck_runs_;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  total_cuts_ += writes;
  total_ms_ += static_cast<uint64_t>(ms);
  std::cout << "[ figures  ] " << card.name << ": " << writes << " cut points, " << kept_unfinished
            << " kept the unfinished record, " << ms << " ms" << std::endl;
}

void PrintTo(const Card& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cards, PowerCutCampaign, ::testing::ValuesIn(kCards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
