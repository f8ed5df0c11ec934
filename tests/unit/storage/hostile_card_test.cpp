// Cards a user might bring: mkfs.fat/mtools images with bytes patched so the
// volume lies about itself. Every lie ends in a refusal, and the card is not
// written by the refused operation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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
FIL file;

uint32_t ld(const std::string& img, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(img[at + i]);
  return v;
}
void st(std::string& img, std::size_t at, int bytes, uint32_t v) {
  for (int i = 0; i < bytes; ++i) img[at + i] = static_cast<char>(v >> (8 * i));
}

// The layout as the boot sector gives it, read independently of the firmware.
struct Geometry {
  uint32_t reserved, fat_sectors, root_entries, clusters_plus_2, spc, root_cluster;
  bool fat32;
  std::size_t root_offset(uint32_t cluster_of_fat32_root = 0) const {
    std::size_t data = (reserved + 2 * fat_sectors + root_entries / 16) * 512ull;
    if (!fat32) return (reserved + 2 * fat_sectors) * 512ull;
    return data + (std::size_t{cluster_of_fat32_root ? cluster_of_fat32_root : root_cluster} - 2) * spc * 512;
  }
  std::size_t cluster_offset(uint32_t c) const {
    return (reserved + 2 * fat_sectors + root_entries / 16) * 512ull + std::size_t{c - 2} * spc * 512;
  }
};

Geometry geometry(const std::string& img) {
  Geometry g{};
  g.reserved = ld(img, 14, 2);
  g.root_entries = ld(img, 17, 2);
  g.fat_sectors = ld(img, 22, 2);
  g.fat32 = g.fat_sectors == 0;
  if (g.fat32) g.fat_sectors = ld(img, 36, 4);
  uint32_t total = ld(img, 19, 2) ? ld(img, 19, 2) : ld(img, 32, 4);
  g.spc = static_cast<uint8_t>(img[13]);
  g.clusters_plus_2 = (total - (g.reserved + 2 * g.fat_sectors + g.root_entries / 16)) / g.spc + 2;
  g.root_cluster = g.fat32 ? ld(img, 44, 4) : 0;
  return g;
}

// Offset of the short entry `name11` in the directory at `dir_offset`.
std::size_t find_entry(const std::string& img, std::size_t dir_offset, const char* name11) {
  for (std::size_t at = dir_offset; at < dir_offset + 16 * 512 && img[at]; at += 32)
    if (std::memcmp(img.data() + at, name11, 11) == 0) return at;
  ADD_FAILURE() << "no entry " << name11;
  return dir_offset;
}

void write_file(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A card with LOG.TXT (300 bytes: an append stays in its first cluster) in
// the root and SUB/IN.TXT (3000 bytes) below it.
std::string base_card(const ScratchDir& dir, int fat) {
  std::string img = make_image(dir.file("card.img"), fat, fat == 32 ? 64 * 1024 : 16 * 1024);
  std::string host = dir.file("log.txt");
  write_file(host, std::string(300, 'L'));
  std::string m = "MTOOLS_SKIP_CHECK=1 ";
  EXPECT_EQ(run(m + "mcopy -i '" + img + "' '" + host + "' ::LOG.TXT").status, 0);
  write_file(host, std::string(3000, 'I'));
  EXPECT_EQ(run(m + "mmd -i '" + img + "' ::SUB").status, 0);
  EXPECT_EQ(run(m + "mcopy -i '" + img + "' '" + host + "' ::SUB/IN.TXT").status, 0);
  return img;
}

struct Lie {
  const char* name;
  int fat;
  // Patches the image; gets the layout.
  std::function<void(std::string&, const Geometry&)> patch;
  std::function<FRESULT()> op;
  FRESULT want;
};

void set_start_cluster(std::string& img, std::size_t entry, uint32_t c) {
  st(img, entry + 26, 2, c & 0xFFFF);
  st(img, entry + 20, 2, c >> 16);
}

FRESULT append_log() {
  FRESULT res = open_append(&file, "LOG.TXT");
  if (res != FR_OK) return res;
  UINT n = 0;
  std::string data(100, 'X');
  res = f_write(&file, data.data(), static_cast<UINT>(data.size()), &n);
  FRESULT closed = f_close(&file);
  return res != FR_OK ? res : closed;
}

FRESULT read_log() {
  FRESULT res = f_open(&file, "LOG.TXT", FA_READ);
  if (res != FR_OK) return res;
  static char buf[4000];
  UINT n = 0;
  res = f_read(&file, buf, sizeof buf, &n);
  f_close(&file);
  return res;
}

// Both FAT copies' entry for cluster `c` (FAT16 or FAT32).
void set_fat(std::string& img, const Geometry& g, uint32_t c, uint32_t v) {
  int bytes = g.fat32 ? 4 : 2;
  for (uint32_t copy = 0; copy < 2; ++copy) st(img, (g.reserved + copy * g.fat_sectors) * 512ull + c * bytes, bytes, v);
}

// An empty file's entry (no cluster, size 0) named `name11` at `at`.
void put_empty_file(std::string& img, std::size_t at, const char* name11) {
  img.replace(at, 32, std::string(32, '\0'));
  img.replace(at, 11, name11, 11);
  img[at + 11] = 0x20;
}

// Fills every unused slot of the root directory's first cluster (FAT32)
// with empty files, so that a walk for a new name goes on along its chain.
void fill_root_cluster(std::string& img, const Geometry& g) {
  std::size_t at = g.root_offset(), end = at + g.spc * 512;
  for (int n = 0; at < end; at += 32) {
    if (img[at] != 0) continue;
    char name[12];
    std::snprintf(name, sizeof name, "FILL%04d   ", n++);
    put_empty_file(img, at, name);
  }
}

uint32_t log_start(const std::string& img, const Geometry& g) {
  return ld(img, find_entry(img, g.root_offset(), "LOG     TXT") + 26, 2);
}

FRESULT read_log_whole() {
  FRESULT res = f_open(&file, "LOG.TXT", FA_READ);
  if (res != FR_OK) return res;
  static char buf[4096];
  UINT n = sizeof buf;
  while (res == FR_OK && n == sizeof buf) res = f_read(&file, buf, sizeof buf, &n);
  f_close(&file);
  return res;
}

auto log_cluster(uint32_t (*pick)(const Geometry&)) {
  return [pick](std::string& img, const Geometry& g) {
    set_start_cluster(img, find_entry(img, g.root_offset(), "LOG     TXT"), pick(g));
  };
}

const Lie kLies[] = {
    {"FAT16_entry_cluster_1_append", 16, log_cluster([](const Geometry&) { return 1u; }), append_log, FR_INT_ERR},
    {"FAT16_entry_past_last_cluster_append", 16, log_cluster([](const Geometry& g) { return g.clusters_plus_2; }),
     append_log, FR_INT_ERR},
    {"FAT16_entry_cluster_FFFF_read", 16, log_cluster([](const Geometry&) { return 0xFFFFu; }), read_log,
     FR_INT_ERR},
    {"FAT16_entry_cluster_0_with_data_append", 16, log_cluster([](const Geometry&) { return 0u; }), append_log,
     FR_INT_ERR},
    {"FAT32_entry_past_last_cluster_append", 32, log_cluster([](const Geometry& g) { return g.clusters_plus_2; }),
     append_log, FR_INT_ERR},
    {"FAT32_entry_high_word_set_append", 32, log_cluster([](const Geometry& g) { return g.root_cluster | 0x0FFF0000u; }),
     append_log, FR_INT_ERR},
    {"FAT16_entry_past_last_cluster_create_always", 16,
     log_cluster([](const Geometry& g) { return g.clusters_plus_2 + 5; }),
     [] {
       FRESULT res = f_open(&file, "LOG.TXT", FA_WRITE | FA_CREATE_ALWAYS);
       if (res == FR_OK) f_close(&file);
       return res;
     },
     FR_INT_ERR},
    {"FAT16_entry_past_last_cluster_unlink", 16, log_cluster([](const Geometry& g) { return g.clusters_plus_2; }),
     [] { return f_unlink("LOG.TXT"); }, FR_INT_ERR},
    {"FAT16_directory_past_last_cluster_create", 16,
     [](std::string& img, const Geometry& g) {
       set_start_cluster(img, find_entry(img, g.root_offset(), "SUB        "), g.clusters_plus_2 + 1);
     },
     [] {
       FRESULT res = f_open(&file, "SUB/NEW.TXT", FA_WRITE | FA_CREATE_ALWAYS);
       if (res == FR_OK) f_close(&file);
       return res;
     },
     FR_INT_ERR},
    {"FAT16_directory_cluster_1_create", 16,
     [](std::string& img, const Geometry& g) {
       set_start_cluster(img, find_entry(img, g.root_offset(), "SUB        "), 1);
     },
     [] {
       FRESULT res = f_open(&file, "SUB/NEW.TXT", FA_WRITE | FA_CREATE_ALWAYS);
       if (res == FR_OK) f_close(&file);
       return res;
     },
     FR_INT_ERR},
    {"FAT16_chain_into_reserved_cluster_read", 16,
     [](std::string& img, const Geometry& g) {
       std::size_t sub = g.cluster_offset(ld(img, find_entry(img, g.root_offset(), "SUB        ") + 26, 2));
       uint32_t first = ld(img, find_entry(img, sub, "IN      TXT") + 26, 2);
       st(img, g.reserved * 512 + first * 2, 2, 1);  // both FAT copies
       st(img, (g.reserved + g.fat_sectors) * 512 + first * 2, 2, 1);
     },
     [] {
       FRESULT res = f_open(&file, "SUB/IN.TXT", FA_READ);
       static char buf[4000];
       UINT n = 0;
       if (res == FR_OK) res = f_read(&file, buf, sizeof buf, &n);
       f_close(&file);
       return res;
     },
     FR_INT_ERR},
    // Clusters in use that the FAT calls free: the allocator would hand them
    // out again and new data would land on the directory or the file.
    {"FAT32_root_cluster_marked_free_append", 32,
     [](std::string& img, const Geometry& g) { set_fat(img, g, g.root_cluster, 0); }, append_log,
     FR_NO_FILESYSTEM},
    {"FAT16_file_cluster_marked_free_append", 16,
     [](std::string& img, const Geometry& g) { set_fat(img, g, log_start(img, g), 0); }, append_log, FR_INT_ERR},
    // The root directory's chain leads on into a cluster the FAT calls free:
    // a new name must not be written there, nor the cluster handed to the
    // new file as its data.
    {"FAT32_root_chain_into_free_cluster_create", 32,
     [](std::string& img, const Geometry& g) {
       fill_root_cluster(img, g);
       set_fat(img, g, g.root_cluster, g.clusters_plus_2 - 1);
     },
     [] {
       FRESULT res = f_open(&file, "NEW.TXT", FA_WRITE | FA_CREATE_NEW);
       if (res == FR_OK) {
         UINT n = 0;
         res = f_write(&file, "data", 4, &n);
         FRESULT closed = f_close(&file);
         if (res == FR_OK) res = closed;
       }
       return res;
     },
     FR_INT_ERR},
    // The same link into a free cluster further along a file's chain.
    {"FAT16_chain_into_free_cluster_read", 16,
     [](std::string& img, const Geometry& g) {
       set_fat(img, g, log_start(img, g), g.clusters_plus_2 - 1);
       st(img, find_entry(img, g.root_offset(), "LOG     TXT") + 28, 4, g.spc * 512 + 1);
     },
     read_log_whole, FR_INT_ERR},
    // Links one past the volume's last cluster, from a file and from the
    // root directory.
    {"FAT16_chain_one_past_last_cluster_read", 16,
     [](std::string& img, const Geometry& g) {
       set_fat(img, g, log_start(img, g), g.clusters_plus_2);
       st(img, find_entry(img, g.root_offset(), "LOG     TXT") + 28, 4, g.spc * 512 + 1);
     },
     read_log_whole, FR_INT_ERR},
    {"FAT32_root_chain_one_past_last_cluster_create", 32,
     [](std::string& img, const Geometry& g) {
       fill_root_cluster(img, g);
       set_fat(img, g, g.root_cluster, g.clusters_plus_2);
     },
     [] {
       FRESULT res = f_open(&file, "NEW.TXT", FA_WRITE | FA_CREATE_NEW);
       if (res == FR_OK) f_close(&file);
       return res;
     },
     FR_NO_FILESYSTEM},  // the mount checks the root cluster's own entry
    // A chain that leads back to itself: the walk through the file stops
    // instead of going round (where an append overwrites the file's start).
    {"FAT16_chain_loops_to_itself_read", 16,
     [](std::string& img, const Geometry& g) {
       uint32_t first = log_start(img, g);
       set_fat(img, g, first, first);
       st(img, find_entry(img, g.root_offset(), "LOG     TXT") + 28, 4, 64 * 1024);
     },
     read_log_whole, FR_INT_ERR},
    // Boot sectors whose sums overflow 32 bits.
    {"FAT32_fat_size_times_count_wraps", 32,
     [](std::string& img, const Geometry&) { st(img, 36, 4, 0x80000001u); }, append_log, FR_NO_FILESYSTEM},
    {"FAT32_cluster_count_needs_more_than_32_bits_of_FAT", 32,
     [](std::string& img, const Geometry& g) {
       // 2^30 + 100 clusters: four bytes each wrap to 400 bytes of FAT.
       EXPECT_EQ(g.spc, 1u);
       st(img, 32, 4, g.reserved + 2 * g.fat_sectors + 0x3FFFFFFEu + 100);
     },
     append_log, FR_NO_FILESYSTEM},
};

void PrintTo(const Lie& l, std::ostream* os) { *os << l.name; }

class HostileCard : public ::testing::TestWithParam<Lie> {};

TEST_P(HostileCard, RefusedWithNothingWritten) {
  const Lie& L = GetParam();
  ScratchDir dir;
  std::string img = base_card(dir, L.fat);
  std::string bytes = read_file(img);
  L.patch(bytes, geometry(read_file(img)));
  write_file(img, bytes);

  sim::Board board(with_card(img));
  FRESULT got = FR_OK;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    f_mount(&vol, "", 0);
    got = L.op();
  }));
  EXPECT_EQ(got, L.want);
  EXPECT_TRUE(read_file(img) == bytes) << "the card was written";
  for (const auto& v : board.device<sim::SdCard>()->violations()) ADD_FAILURE() << v.what;
}

INSTANTIATE_TEST_SUITE_P(Lies, HostileCard, ::testing::ValuesIn(kLies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileCard, OpenTakesAnUninitialisedObject) {
  ScratchDir dir;
  std::string img = base_card(dir, 16);
  sim::Board board(with_card(img));
  std::vector<FRESULT> got;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    f_mount(&vol, "", 0);
    std::memset(&file, 0xA5, sizeof file);  // what was on the stack
    got.push_back(f_open(&file, "LOG.TXT", FA_READ));
    // Reopened without a close: the object gives up its first opening, so
    // a writer is not locked out by it.
    got.push_back(f_open(&file, "LOG.TXT", FA_READ));
    FIL writer;
    std::memset(&writer, 0x5A, sizeof writer);
    got.push_back(f_open(&writer, "SUB/IN.TXT", FA_WRITE));
    got.push_back(f_close(&writer));
    got.push_back(f_close(&file));
  }));
  EXPECT_EQ(got, (std::vector<FRESULT>{FR_OK, FR_OK, FR_OK, FR_OK, FR_OK}));
}

// Entries past the end-of-directory mark are stale (an old name left behind
// by another tool). Creating a file in the mark's slot must not bring the
// entry after it back to life.
TEST(HostileCard, StaleEntryPastTheEndStaysHidden) {
  ScratchDir dir;
  std::string img = base_card(dir, 16);
  std::string bytes = read_file(img);
  Geometry g = geometry(bytes);
  std::size_t end = g.root_offset();
  while (end + 64 <= bytes.size() && bytes[end]) end += 32;
  ASSERT_LE(end + 64, bytes.size()) << "no room after the root directory's end";
  std::size_t log = find_entry(bytes, g.root_offset(), "LOG     TXT");
  bytes.replace(end + 32, 32, bytes.substr(log, 32));
  bytes.replace(end + 32, 11, "OLD     TXT");
  write_file(img, bytes);

  sim::Board board(with_card(img));
  std::vector<FRESULT> got;
  ASSERT_TRUE(test::runs(board, [&] {
    main_function();
    f_mount(&vol, "", 0);
    got.push_back(f_open(&file, "OLD.TXT", FA_READ));
    got.push_back(f_open(&file, "NEW.TXT", FA_WRITE | FA_CREATE_NEW));
    got.push_back(f_close(&file));
    got.push_back(f_open(&file, "OLD.TXT", FA_READ));
  }));
  EXPECT_EQ(got, (std::vector<FRESULT>{FR_NO_FILE, FR_OK, FR_OK, FR_NO_FILE}));
  EXPECT_EQ(run("fsck.fat -n '" + img + "'").status, 0);
}

// The volume's last cluster is as good as any: a file whose chain ends
// there takes appends, and a FAT32 root directory continued there takes
// new names (mtools and fsck.fat agree).
TEST(VolumeEdge, LastClusterHoldsFileDataAndDirectoryEntries) {
  for (int fat : {16, 32}) {
    SCOPED_TRACE(fat);
    ScratchDir dir;
    std::string img = base_card(dir, fat);
    std::string bytes = read_file(img);
    Geometry g = geometry(bytes);
    const uint32_t last = g.clusters_plus_2 - 1;
    const uint32_t eoc = g.fat32 ? 0x0FFFFFFF : 0xFFFF;
    uint32_t old = log_start(bytes, g);
    bytes.replace(g.cluster_offset(last), g.spc * 512, bytes.substr(g.cluster_offset(old), g.spc * 512));
    set_fat(bytes, g, last, eoc);
    set_fat(bytes, g, old, 0);
    set_start_cluster(bytes, find_entry(bytes, g.root_offset(), "LOG     TXT"), last);
    if (g.fat32) {
      // The root's cluster is full; its chain goes on to the one before the last.
      fill_root_cluster(bytes, g);
      bytes.replace(g.cluster_offset(last - 1), g.spc * 512, std::string(g.spc * 512, '\0'));
      set_fat(bytes, g, g.root_cluster, last - 1);
      set_fat(bytes, g, last - 1, eoc);
      std::size_t fsinfo = ld(bytes, 48, 2) * 512ull + 488;
      st(bytes, fsinfo, 4, ld(bytes, fsinfo, 4) - 1);  // one cluster more in use
    }
    write_file(img, bytes);
    ASSERT_EQ(fsck(img).status, 0) << fsck(img).output;

    sim::Board board(with_card(img));
    std::vector<FRESULT> got;
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      f_mount(&vol, "", 0);
      got.push_back(append_log());
      got.push_back(f_open(&file, "NEW.TXT", FA_WRITE | FA_CREATE_NEW));
      UINT n = 0;
      got.push_back(f_write(&file, "new", 3, &n));
      got.push_back(f_close(&file));
    }));
    EXPECT_EQ(got, (std::vector<FRESULT>(4, FR_OK)));
    auto check = fsck(img);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(mtools_read(img, "LOG.TXT").output, std::string(300, 'L') + std::string(100, 'X'));
    EXPECT_EQ(mtools_read(img, "NEW.TXT").output, "new");
    if (g.fat32) EXPECT_NE(read_file(img).find("NEW     TXT"), std::string::npos);
  }
}

// The end-of-directory mark in the last slot of a sector: taking it moves
// the end into the next sector (or cluster), whose stale entries stay
// hidden; at the end of the fixed root the directory is then full, and a
// cluster directory grows by a cleared cluster.
TEST(VolumeEdge, EndOfDirectoryInTheLastSlotOfASector) {
  struct Case {
    const char* name;
    int fat;
    uint32_t spc;
    bool end_of_root;  // the mark in the last slot the directory has
    FRESULT second;    // a second new name
  } cases[] = {
      {"FAT16 first root sector", 16, 0, false, FR_OK},
      {"FAT16 last slot of the fixed root", 16, 0, true, FR_DENIED},
      {"FAT32 last slot of the root's cluster", 32, 1, true, FR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string img = make_image(dir.file("card.img"), c.fat, c.fat == 32 ? 64 * 1024 : 16 * 1024, c.spc);
    std::string bytes = read_file(img);
    Geometry g = geometry(bytes);
    std::size_t root = g.root_offset();
    std::size_t slots = c.end_of_root ? (g.fat32 ? g.spc * 16 : g.root_entries) : 16;
    // Empty files up to the last slot, which holds the mark.
    for (std::size_t i = 0; i + 1 < slots; ++i) {
      std::size_t at = root + 32 * i;
      if (bytes[at] != 0) continue;
      char name[12];
      std::snprintf(name, sizeof name, "F%07zu   ", i);
      put_empty_file(bytes, at, name);
    }
    // A stale name right behind the mark, where the fixed root has room.
    std::size_t behind = root + 32 * slots;
    bool stale = !c.end_of_root;
    if (stale) put_empty_file(bytes, behind, "OLD     TXT");
    write_file(img, bytes);

    sim::Board board(with_card(img));
    std::vector<FRESULT> got;
    ASSERT_TRUE(test::runs(board, [&] {
      main_function();
      f_mount(&vol, "", 0);
      got.push_back(f_open(&file, "NEW.TXT", FA_WRITE | FA_CREATE_NEW));
      got.push_back(f_close(&file));
      got.push_back(f_open(&file, "OLD.TXT", FA_READ));
      FRESULT second = f_open(&file, "NEXT.TXT", FA_WRITE | FA_CREATE_NEW);
      got.push_back(second);
      if (second == FR_OK) got.push_back(f_close(&file));
      got.push_back(f_open(&file, "NEW.TXT", FA_READ));
      f_close(&file);
    }));
    std::vector<FRESULT> want{FR_OK, FR_OK, FR_NO_FILE, c.second};
    if (c.second == FR_OK) want.push_back(FR_OK);
    want.push_back(FR_OK);
    EXPECT_EQ(got, want);
    std::string after = read_file(img);
    EXPECT_EQ(after.compare(root + 32 * (slots - 1), 11, "NEW     TXT"), 0) << "the new name is not in the mark's slot";
    if (stale) EXPECT_EQ(after.compare(behind, 11, "NEXT    TXT"), 0) << "the stale slot behind is not reused";
    auto check = fsck(img);
    EXPECT_EQ(check.status, 0) << check.output;
    auto listing = run("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + img + "' ::");
    EXPECT_NE(listing.output.find("NEW.TXT"), std::string::npos);
    EXPECT_EQ(listing.output.find("OLD.TXT"), std::string::npos);
    EXPECT_EQ(listing.output.find("NEXT.TXT") != std::string::npos, c.second == FR_OK);
  }
}

// A 64 MB card whose last cluster is taken: a log cycle costs about what it
// costs on a card with room, and the card is not written.
TEST(FullCard, CycleKeepsItsPeriodAndWritesNothing) {
  ScratchDir dir;
  auto cycle_times = [&](bool full, std::string* img_out) {
    std::string img = make_image(dir.file(full ? "full.img" : "room.img"), 32, 64 * 1024);
    std::string m = "MTOOLS_SKIP_CHECK=1 ";
    // The log exists and ends on a cluster boundary.
    std::string host = dir.file("log.csv");
    write_file(host, std::string(4096, 'r'));
    EXPECT_EQ(run(m + "mcopy -i '" + img + "' '" + host + "' ::TData.csv").status, 0);
    if (full) {
      auto info = run(m + "mdir -i '" + img + "' ::");
      std::string digits;
      std::size_t at = info.output.find("bytes free");
      EXPECT_NE(at, std::string::npos) << info.output;
      std::size_t line = info.output.rfind('\n', at);
      for (std::size_t i = line + 1; i < at; ++i)
        if (isdigit(static_cast<unsigned char>(info.output[i]))) digits += info.output[i];
      std::string filler = dir.file("filler.bin");
      std::filesystem::resize_file((write_file(filler, ""), filler), std::stoull(digits));
      EXPECT_EQ(run(m + "mcopy -i '" + img + "' '" + filler + "' ::FILL.BIN").status, 0);
      EXPECT_NE(run(m + "mdir -i '" + img + "' ::").output.find(" 0 bytes free"), std::string::npos);
    }
    *img_out = img;
    std::string before = read_file(img);
    sim::Board board(with_card(img));
    std::vector<sim::Nanos> times;
    std::vector<uint16_t> counts, lengths;
    EXPECT_TRUE(test::runs(board,
        [&] {
          main_function();
          mount_SD_card();
          for (int i = 0; i < 4; ++i) {
            sim::Nanos t0 = board.now();
            counts.push_back(UpdateSDcard());
            times.push_back(board.now() - t0);
            lengths.push_back(SDCard_rec_length);
          }
        },
        3600 * sim::kSec));
    if (full) {
      EXPECT_TRUE(read_file(img) == before) << "a full card was written";
      // The records that found no room are not counted, as a failed open.
      EXPECT_EQ(counts, (std::vector<uint16_t>{0, 0, 0, 0}));
      EXPECT_EQ(lengths, (std::vector<uint16_t>{0, 0, 0, 0}));
    } else {
      EXPECT_EQ(counts, (std::vector<uint16_t>{1, 2, 3, 4}));
    }
    return times;
  };
  std::string full_img, room_img;
  auto room = cycle_times(false, &room_img);
  auto full = cycle_times(true, &full_img);
  // The first cycle on the full card finds out it is full; the ones after
  // it know.
  for (int i = 1; i < 4; ++i)
    EXPECT_LE(full[i], room[i] * 3 / 2) << "cycle " << i << ": full " << full[i] << " ns, room " << room[i] << " ns";
  std::cout << "[ figures  ] log cycle on a 64 MB FAT32 card: room " << room[1] / 1000 << " us, full (first) "
            << full[0] / 1000 << " us, full (later) " << full[1] / 1000 << " us" << std::endl;
  auto check = fsck(full_img);
  EXPECT_EQ(check.status, 0) << check.output;
}

}  // namespace
