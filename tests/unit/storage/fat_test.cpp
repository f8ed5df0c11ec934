// The FAT file system on real mkfs.fat images through the SD card model,
// checked with fsck.fat and mtools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Board_Functions.h"
#include "ff.h"
#include "unit/board_fixture.h"
#include "unit/storage/sd_fixture.h"
#include "variables.h"

using namespace storage_test;

namespace {

FATFS vol;
FIL file, file2;

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

struct Layout {
  const char* name;
  int fat;
  uint32_t size_kb;
  int spc;
  std::size_t file_bytes;  // enough clusters to cross a FAT sector boundary
};
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class FatLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(FatLayout, LargeFileAcrossClustersAndFatSectorsReadsBackWithMtools) {
  const Layout& L = GetParam();
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), L.fat, L.size_kb, L.spc);
  std::string data = pattern(L.file_bytes, 7);
  sim::Board board(with_card(img));
  std::vector<FRESULT> results;
  std::string back(data.size(), '\0');
  UINT got = 0;
  std::string middle(1000, '\0');
  UINT got_middle = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    results.push_back(f_mount(&vol, "", 0));
    results.push_back(f_open(&file, "BIG.BIN", FA_WRITE | FA_CREATE_ALWAYS));
    // Odd-sized pieces with syncs in between, as a logger writes.
    std::size_t pos = 0, piece = 0;
    while (pos < data.size()) {
      UINT n = static_cast<UINT>(std::min<std::size_t>(data.size() - pos, 700 + 333 * (piece % 7)));
      UINT bw_ = 0;
      if (f_write(&file, data.data() + pos, n, &bw_) != FR_OK || bw_ != n) results.push_back(FR_INT_ERR);
      pos += n;
      if (++piece % 5 == 0 && f_sync(&file) != FR_OK) results.push_back(FR_INT_ERR);
    }
    results.push_back(f_close(&file));
    results.push_back(f_open(&file, "big.bin", FA_READ));
    results.push_back(f_read(&file, back.data(), static_cast<UINT>(back.size()), &got));
    results.push_back(f_lseek(&file, data.size() / 2 - 17));
    results.push_back(f_read(&file, middle.data(), 1000, &got_middle));
    results.push_back(f_close(&file));
  }));
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], FR_OK) << "step " << i;
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(back == data) << "read back through the file system differs";
  EXPECT_EQ(got_middle, 1000u);
  EXPECT_TRUE(middle == data.substr(data.size() / 2 - 17, 1000));
  for (const auto& v : board.device<sim::SdCard>()->violations()) ADD_FAILURE() << v.what;

  auto check = fsck(img);
  EXPECT_EQ(check.status, 0) << check.output;
  auto copy = mtools_read(img, "BIG.BIN");
  ASSERT_EQ(copy.status, 0) << copy.output;
  EXPECT_EQ(copy.output.size(), data.size());
  EXPECT_TRUE(copy.output == data) << "mtools reads other bytes";
}

INSTANTIATE_TEST_SUITE_P(Types, FatLayout,
                         ::testing::Values(Layout{"FAT12", 12, 1024, 1, 200 * 1024},
                                           Layout{"FAT16", 16, 16 * 1024, 1, 140 * 1024},
                                           Layout{"FAT16_default_clusters", 16, 32 * 1024, 0, 300 * 1024},
                                           Layout{"FAT32", 32, 64 * 1024, 0, 80 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Fat, OpenModesTruncationDeletionAndLocks) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 16, 16 * 1024);
  // A file with a long name from the host: its name entries go with it.
  std::string host = dir.file("host.txt");
  { std::ofstream(host) << pattern(5000, 3); }
  ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' '" + host + "' '::Long File Name.txt'").status, 0);
  ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' '" + host + "' ::HOST.TXT").status, 0);

  sim::Board board(with_card(img));
  struct Row {
    const char* what;
    FRESULT got, want;
  };
  std::vector<Row> rows;
  std::string host_read(5000, '\0');
  UINT n = 0, denied_count = 99;
  FSIZE_t size_after_truncate = 99, size_after_append = 0;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    auto row = [&](const char* what, FRESULT got, FRESULT want) { rows.push_back({what, got, want}); };
    row("close before mount", f_close(&file), FR_INVALID_OBJECT);
    row("open before mount", f_open(&file, "A.TXT", FA_READ), FR_NOT_ENABLED);
    row("mount, delayed", f_mount(&vol, "D", 0), FR_OK);
    row("mount on drive 1", f_mount(&vol, "1:", 0), FR_INVALID_DRIVE);
    row("mount again", f_mount(&vol, "0:", 0), FR_OK);
    row("open missing for read/write", f_open(&file, "TData.csv", FA_READ | FA_WRITE), FR_NO_FILE);
    row("bad name", f_open(&file, "A*B.TXT", FA_READ), FR_INVALID_NAME);
    row("name too long for 8.3", f_open(&file, "LONGNAME9.TXT", FA_READ), FR_INVALID_NAME);
    row("missing directory", f_open(&file, "NODIR/A.TXT", FA_READ), FR_NO_PATH);
    row("read a host file", f_open(&file, "0:/host.txt", FA_READ), FR_OK);
    row("read it", f_read(&file, host_read.data(), 6000, &n), FR_OK);
    row("write to a read-only open", f_write(&file, "x", 1, &n), FR_DENIED);
    denied_count = n;
    row("close it", f_close(&file), FR_OK);
    row("close twice", f_close(&file), FR_INVALID_OBJECT);
    row("open always creates", f_open(&file, "LOG.TXT", FA_WRITE | FA_OPEN_ALWAYS), FR_OK);
    row("second writer is refused", f_open(&file2, "LOG.TXT", FA_READ | FA_WRITE), FR_LOCKED);
    row("delete while open is refused", f_unlink("LOG.TXT"), FR_LOCKED);
    row("write", f_write(&file, "hello\r\n", 7, &n), FR_OK);
    row("close", f_close(&file), FR_OK);
    row("append", open_append(&file, "LOG.TXT"), FR_OK);
    row("write appended", f_write(&file, "world\r\n", 7, &n), FR_OK);
    size_after_append = file.fsize;
    row("close appended", f_close(&file), FR_OK);
    row("create always truncates", f_open(&file, "HOST.TXT", FA_READ | FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    size_after_truncate = file.fsize;
    row("close truncated", f_close(&file), FR_OK);
    row("delete a long-named file", f_unlink("LONGFI~1.TXT"), FR_OK);
    row("delete it again", f_unlink("LONGFI~1.TXT"), FR_NO_FILE);
    row("stale object after remount", (f_open(&file, "LOG.TXT", FA_READ), f_mount(&vol, "", 0), f_close(&file)),
        FR_INVALID_OBJECT);
    row("open after remount", f_open(&file, "LOG.TXT", FA_READ), FR_OK);
    row("close after remount", f_close(&file), FR_OK);
  }));
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
  EXPECT_EQ(denied_count, 0u);
  EXPECT_TRUE(host_read == pattern(5000, 3));
  EXPECT_EQ(size_after_append, 14u);
  EXPECT_EQ(size_after_truncate, 0u);
  auto check = fsck(img);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(mtools_read(img, "LOG.TXT").output, "hello\r\nworld\r\n");
  EXPECT_EQ(mtools_read(img, "HOST.TXT").output, "");
  auto listing = run("MTOOLS_SKIP_CHECK=1 mdir -i '" + img + "' ::");
  EXPECT_EQ(listing.output.find("Long File Name"), std::string::npos) << listing.output;
}

TEST(Fat, DirectoriesGrowAndFixedRootsFill) {
  ScratchDir dir;
  // FAT32 root of one 512-byte cluster: 16 entries, so it grows by clusters.
  std::string img32 = make_image(dir.file("card32.img"), 32, 64 * 1024, 1);
  // FAT12 with the smallest root mkfs.fat makes.
  std::string img12 = dir.file("card12.img");
  ASSERT_EQ(run(sbin("mkfs.fat") + " -C -F 12 -r 16 --invariant '" + img12 + "' 1024").status, 0);
  int created32 = 0, created12 = 0;
  FRESULT full = FR_OK;
  for (const std::string& img : {img32, img12}) {
    sim::Board board(with_card(img));
    bool fat32 = img == img32;
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      f_mount(&vol, "", 0);
      for (int i = 0; i < (fat32 ? 70 : 40); ++i) {
        char name[16];
        snprintf(name, sizeof name, "F%03d.DAT", i);
        FRESULT res = f_open(&file, name, FA_WRITE | FA_CREATE_ALWAYS);
        if (res != FR_OK) {
          full = res;
          break;
        }
        UINT w;
        f_write(&file, name, 8, &w);
        f_close(&file);
        ++(fat32 ? created32 : created12);
      }
    }));
    auto check = fsck(img);
    EXPECT_EQ(check.status, 0) << img << "\n" << check.output;
  }
  EXPECT_EQ(created32, 70);
  EXPECT_EQ(mtools_read(img32, "F069.DAT").output, "F069.DAT");
  EXPECT_EQ(created12, 16) << "a root of 16 entries";
  EXPECT_EQ(full, FR_DENIED);
}

TEST(Fat, EverySyncLeavesAConsistentVolume) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 32, 64 * 1024);
  sim::Board board(with_card(img));
  std::string written;
  std::vector<std::string> failures;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    f_mount(&vol, "", 0);
    f_open(&file, "SYNC.TXT", FA_WRITE | FA_CREATE_ALWAYS);
    for (int i = 0; i < 12; ++i) {
      std::string rec = pattern(97 + 61 * i, i);
      UINT w;
      f_write(&file, rec.data(), static_cast<UINT>(rec.size()), &w);
      written += rec;
      f_sync(&file);
      // The file is still open: the card alone must already hold it.
      std::string snap = dir.file("snap.img");
      std::filesystem::copy_file(img, snap, std::filesystem::copy_options::overwrite_existing);
      auto check = fsck(snap);
      auto copy = mtools_read(snap, "SYNC.TXT");
      if (check.status != 0) failures.push_back("fsck after sync " + std::to_string(i) + ": " + check.output);
      if (copy.output != written) failures.push_back("content after sync " + std::to_string(i));
    }
    f_close(&file);
  }));
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace

// Every record reopens the log to append, then reads its last record back.
// On a card of one-sector clusters a 4 MB log is a chain of 8192 clusters
// (32 FAT sectors): only the first append after the mount may walk it; later
// ones, and reading a last record that began a cluster earlier, start where
// the last walk ended, and what they write lands where the chain says. Once
// the reads go far back (records numbered past 16 bits wrap to the start),
// the first of them walks to its place, but neither the appends between
// them nor the reads after it walk again.
TEST(Fat, AppendsToALongFileDoNotWalkItsChainAgain) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 16, 16 * 1024, 1);
  std::string host = dir.file("big.dat");
  std::string old = pattern(4 << 20, 3);
  { std::ofstream(host, std::ios::binary) << old; }
  ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' '" + host + "' ::BIG.DAT").status, 0);

  sim::Board board(with_card(img));
  auto* card = board.device<sim::SdCard>();
  std::vector<uint64_t> reads;
  std::string added;
  std::vector<std::string> last, middle;
  std::vector<uint64_t> middle_reads, append_reads;
  char early[16] = {};
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    f_mount(&vol, "", 0);
    // 300-byte records from a sector boundary: the second one begins in the
    // cluster before the one it ends in.
    for (unsigned i = 0; i < 4; ++i) {
      uint64_t before = card->blocks_read();
      std::string rec = pattern(300, 10 + i);
      UINT n = 0;
      ASSERT_EQ(open_append(&file, "BIG.DAT"), FR_OK);
      ASSERT_EQ(f_write(&file, rec.data(), static_cast<UINT>(rec.size()), &n), FR_OK);
      ASSERT_EQ(f_close(&file), FR_OK);
      added += rec;
      std::string back(rec.size(), '\0');
      ASSERT_EQ(f_open(&file, "BIG.DAT", FA_READ), FR_OK);
      ASSERT_EQ(f_lseek(&file, file.fsize - rec.size()), FR_OK);
      ASSERT_EQ(f_read(&file, back.data(), static_cast<UINT>(back.size()), &n), FR_OK);
      f_close(&file);
      last.push_back(back == rec ? "same" : "differs");
      reads.push_back(card->blocks_read() - before);
    }
    // Reads half way along the chain, 300 bytes further each time, with an
    // append after each.
    for (unsigned i = 0; i < 4; ++i) {
      uint64_t before = card->blocks_read();
      std::string back(300, '\0');
      UINT n = 0;
      ASSERT_EQ(f_open(&file, "BIG.DAT", FA_READ), FR_OK);
      ASSERT_EQ(f_lseek(&file, (2 << 20) + 300 * i), FR_OK);
      ASSERT_EQ(f_read(&file, back.data(), static_cast<UINT>(back.size()), &n), FR_OK);
      f_close(&file);
      middle.push_back(back == old.substr((2 << 20) + 300 * i, 300) ? "same" : "differs");
      middle_reads.push_back(card->blocks_read() - before);
      before = card->blocks_read();
      std::string rec = pattern(300, 20 + i);
      ASSERT_EQ(open_append(&file, "BIG.DAT"), FR_OK);
      ASSERT_EQ(f_write(&file, rec.data(), static_cast<UINT>(rec.size()), &n), FR_OK);
      ASSERT_EQ(f_close(&file), FR_OK);
      added += rec;
      append_reads.push_back(card->blocks_read() - before);
    }
    // A read further back than both places starts again from the chain's
    // start.
    UINT n = 0;
    ASSERT_EQ(f_open(&file, "BIG.DAT", FA_READ), FR_OK);
    ASSERT_EQ(f_lseek(&file, 1000), FR_OK);
    ASSERT_EQ(f_read(&file, early, sizeof early, &n), FR_OK);
    f_close(&file);
  }));
  EXPECT_GE(reads[0], 32u) << "the first append walks the chain";
  for (unsigned i = 1; i < reads.size(); ++i) EXPECT_LE(reads[i], 10u) << "record " << i;
  EXPECT_EQ(last, std::vector<std::string>(4, "same"));
  EXPECT_GE(middle_reads[0], 16u) << "the first read half way walks half the chain";
  for (unsigned i = 1; i < middle_reads.size(); ++i) EXPECT_LE(middle_reads[i], 10u) << "read half way " << i;
  for (unsigned i = 0; i < append_reads.size(); ++i) EXPECT_LE(append_reads[i], 10u) << "append after read " << i;
  EXPECT_EQ(middle, std::vector<std::string>(4, "same"));
  EXPECT_EQ(std::string(early, sizeof early), old.substr(1000, sizeof early));
  EXPECT_TRUE(mtools_read(img, "BIG.DAT").output == old + added) << "the appended file differs";
  EXPECT_EQ(fsck(img).status, 0);
}

// Two files written in turns have chains that interleave; once the other is
// deleted, the first recreated runs over contiguous clusters from the same
// first cluster. No place remembered on its old chain may send the new data
// to where that chain went.
TEST(Fat, ARecreatedFileDoesNotFollowItsOldChain) {
  ScratchDir dir;
  std::string img = make_image(dir.file("card.img"), 16, 16 * 1024, 1);
  sim::Board board(with_card(img));
  std::string old = pattern(100 * 512, 1), other = pattern(100 * 512, 2), fresh = pattern(300 * 512, 3);
  std::vector<FRESULT> results;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    f_mount(&vol, "", 0);
    UINT n = 0;
    results.push_back(f_open(&file, "A.DAT", FA_WRITE | FA_CREATE_ALWAYS));
    results.push_back(f_open(&file2, "C.DAT", FA_WRITE | FA_CREATE_ALWAYS));
    for (unsigned i = 0; i < 100; ++i) {
      results.push_back(f_write(&file, old.data() + 512 * i, 512, &n));
      results.push_back(f_write(&file2, other.data() + 512 * i, 512, &n));
    }
    results.push_back(f_close(&file2));
    results.push_back(f_close(&file));
    // The old chain's end, read last, is the place most recently used.
    char end[16];
    results.push_back(f_open(&file, "A.DAT", FA_READ));
    results.push_back(f_lseek(&file, old.size() - sizeof end));
    results.push_back(f_read(&file, end, sizeof end, &n));
    results.push_back(f_close(&file));
    results.push_back(f_unlink("C.DAT"));
    results.push_back(f_open(&file, "A.DAT", FA_WRITE | FA_CREATE_ALWAYS));
    results.push_back(f_write(&file, fresh.data(), static_cast<UINT>(fresh.size()), &n));
    results.push_back(f_close(&file));
  }));
  EXPECT_EQ(results, std::vector<FRESULT>(results.size(), FR_OK));
  EXPECT_TRUE(mtools_read(img, "A.DAT").output == fresh) << "the recreated file differs";
  EXPECT_EQ(fsck(img).status, 0);
}
