// Power lost at every sector write of a run of log appends: every record whose
// sync completed survives, and the checker finds nothing worse than clusters
// lost by the unfinished append.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "Board_Functions.h"
#include "unit/board_fixture.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

using namespace storage_test;

namespace {

constexpr int kRecords = 24;
constexpr std::size_t kHeaderBytes = 83, kRecordBytes = 114;

struct Outcome {
  bool power_lost = false;
  int synced = 0;  // appends that returned with every write on the card
};

// Start-up's fresh log, then appends until the power goes.
Outcome run_board(const std::string& img, std::optional<uint64_t> cut, const std::string& type) {
  nlohmann::json card = {{"image", img}, {"type", type}};
  if (cut) card["cut_after_writes"] = *cut;
  sim::Board board(sim::Scenario::defaults().with(nlohmann::json{{"sdcard", card}}.dump()));
  auto* sd = board.device<sim::SdCard>();
  Outcome out;
  EXPECT_TRUE(test::runs(board, [&] {
    main_function();
    mount_SD_card();
    f_unlink("TData.csv");
    if (f_open(&fil, "TData.csv", FA_READ | FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
      Write_SD_Header(&fil);
      f_close(&fil);
    }
    for (int i = 0; i < kRecords && !sd->power_lost(); ++i) {
      SensorBME.Temperature = static_cast<float>(i);
      tof.distance_value = static_cast<uint16_t>(1000 + i);
      UpdateSDcard();
      if (!sd->power_lost()) out.synced = i + 1;
    }
  }));
  out.power_lost = sd->power_lost();
  return out;
}

// What fsck.fat found, by kind; an unknown complaint is kept whole.
std::map<std::string, int> classify(const std::string& report, std::vector<std::string>* unknown) {
  std::map<std::string, int> kinds;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("fsck.fat", 0) == 0 || line.find(" files, ") != std::string::npos ||
        line.find("Leaving filesystem unchanged") != std::string::npos || line.empty())
      continue;
    if (line.find("Reclaimed") != std::string::npos || line.find("unused cluster") != std::string::npos)
      ++kinds["lost clusters"];
    else if (line.find("Free cluster summary") != std::string::npos)
      ++kinds["free count out of date"];
    else if (line.find("FATs differ") != std::string::npos)
      ++kinds["FAT copies differ"];
    else if (line.find("cluster chain length is >") != std::string::npos ||
             line.find("Truncating file to") != std::string::npos)
      ++kinds["chain longer than size"];
    else if (line.rfind("  ", 0) == 0 || line.rfind("/", 0) == 0)
      continue;  // the file the next line is about
    else
      unknown->push_back(line);
  }
  return kinds;
}

void cut_everywhere(const char* what, int fat, uint32_t size_kb, int spc, const std::string& type = "sdhc") {
  ScratchDir dir;
  std::string base = make_image(dir.file("base.img"), fat, size_kb, spc);
  // The uncut run: the reference file and the number of writes it takes.
  std::string ref_img = dir.file("ref.img");
  std::filesystem::copy_file(base, ref_img);
  Outcome ref = run_board(ref_img, std::nullopt, type);
  ASSERT_FALSE(ref.power_lost);
  ASSERT_EQ(ref.synced, kRecords);
  std::string reference = mtools_read(ref_img, "TData.csv").output;
  ASSERT_EQ(reference.size(), kHeaderBytes + kRecords * kRecordBytes);

  uint64_t writes = 0;
  {
    std::string probe = dir.file("probe.img");
    std::filesystem::copy_file(base, probe);
    sim::Board b(with_card(probe, nlohmann::json{{"type", type}}.dump()));
    auto* sd = b.device<sim::SdCard>();
    ASSERT_TRUE(test::runs(b, [&] {
      main_function();
      mount_SD_card();
      f_unlink("TData.csv");
      f_open(&fil, "TData.csv", FA_READ | FA_WRITE | FA_CREATE_ALWAYS);
      Write_SD_Header(&fil);
      f_close(&fil);
      for (int i = 0; i < kRecords; ++i) {
        SensorBME.Temperature = static_cast<float>(i);
        tof.distance_value = static_cast<uint16_t>(1000 + i);
        UpdateSDcard();
      }
    }));
    writes = sd->blocks_written();
  }

  std::map<std::string, int> totals;
  int clean = 0, with_extra_record = 0;
  for (uint64_t cut = 0; cut < writes; ++cut) {
    std::string img = dir.file("cut.img");
    ASSERT_EQ(run("cp --sparse=always '" + base + "' '" + img + "'").status, 0);  // images are mostly holes
    Outcome o = run_board(img, cut, type);
    ASSERT_TRUE(o.power_lost) << "cut " << cut;
    auto check = fsck(img);
    std::vector<std::string> unknown;
    auto kinds = classify(check.output, &unknown);
    for (const auto& u : unknown) ADD_FAILURE() << what << " cut at write " << cut << ": " << u;
    if (check.status == 0) ++clean;
    for (const auto& [k, n] : kinds) totals[k] += n > 0;
    // The file is the header and whole records: all that were synced, and
    // perhaps the one being appended.
    auto file = mtools_read(img, "TData.csv");
    if (o.synced == 0 && file.status != 0) continue;  // cut before the log existed
    ASSERT_EQ(file.status, 0) << what << " cut " << cut;
    std::size_t want = o.synced ? kHeaderBytes + o.synced * kRecordBytes : 0;
    bool exact = file.output.size() == want || (o.synced == 0 && file.output.size() == kHeaderBytes);
    bool one_more = file.output.size() == (o.synced ? want : kHeaderBytes) + kRecordBytes;
    EXPECT_TRUE(exact || one_more) << what << " cut " << cut << ": " << file.output.size() << " bytes after "
                                   << o.synced << " synced records";
    with_extra_record += one_more;
    EXPECT_EQ(file.output, reference.substr(0, file.output.size())) << what << " cut " << cut;
  }
  std::cout << "[ figures  ] " << what << ": " << writes << " cut points, " << clean << " fsck-clean";
  for (const auto& [k, n] : totals) std::cout << ", " << n << " with " << k;
  std::cout << ", " << with_extra_record << " kept the unfinished record" << std::endl;
}

TEST(PowerCut, Fat16SmallClustersEveryWrite) { cut_everywhere("FAT16, 512-byte clusters", 16, 8 * 1024, 1); }

TEST(PowerCut, Fat32EveryWrite) { cut_everywhere("FAT32, 512-byte clusters", 32, 64 * 1024, 0); }

// A byte-addressed card (SDSC v1): the driver's addresses differ, the FAT
// layer's writes and their order must not.
TEST(PowerCut, ByteAddressedCardEveryWrite) {
  cut_everywhere("FAT16 on an SDSC v1 card, 1 KB clusters", 16, 16 * 1024, 2, "sdsc_v1");
}

}  // namespace
