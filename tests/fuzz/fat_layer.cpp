// The FAT layer on a card in memory built from the input: mount, open or
// create, append, read back, seek, close and unlink. Oracles: nothing is
// written to the volume's boot and reserved sectors (other than FSInfo) nor
// past its end; a new file reads back what was written to it; on a volume
// whose root files have sound chains, what was appended reads back, a file
// removed is gone, and the chains stay sound.
//
// Input: 8 bytes of operation choices, then any number of sector records,
// each a 4-byte little-endian sector number and the sector's 512 bytes (so
// FAT32 images stay small: every sector not given reads as zeros).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fat/fat_check.h"
#include "fat/ram_disk.h"
#include "ff.h"

using fat_test::RamDisk;

namespace {

constexpr uint32_t kDiskSectors = 1u << 17;  // a 64 MB card
constexpr size_t kRecord = 4 + RamDisk::kSector;
constexpr uint32_t kMaxReadBack = 64 * 1024;

[[noreturn]] void fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  abort();
}

FATFS fs;
FIL fil;

// The whole file, or nothing when it cannot be read in full.
bool read_all(const char* name, std::string& out) {
  if (f_open(&fil, name, FA_READ) != FR_OK) return false;
  bool ok = fil.fsize <= kMaxReadBack;
  out.assign(ok ? fil.fsize : 0, '\0');
  UINT br = 0;
  ok = ok && f_read(&fil, out.data(), static_cast<UINT>(out.size()), &br) == FR_OK && br == out.size();
  f_close(&fil);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint8_t op[8];
  memcpy(op, data, 8);
  const std::vector<uint8_t> base;  // every sector not given reads as zeros
  RamDisk disk(base, kDiskSectors);
  for (size_t at = 8; at + kRecord <= size; at += kRecord) {
    uint32_t sector = 0;
    memcpy(&sector, data + at, 4);
    disk.write(sector % kDiskSectors, data + at + 4);
  }
  uint64_t preset = disk.writes();
  fat_test::attach(&disk);

  if (f_mount(&fs, "", 1) != FR_OK) {
    if (disk.writes() != preset) fail("a refused mount wrote to the card");
    fat_test::attach(nullptr);
    return 0;
  }
  uint8_t boot[RamDisk::kSector];
  disk.read(fs.volbase, boot);
  auto layout = fat_test::read_layout(boot, fs.volbase);
  if (!layout) fail("mounted a volume its boot sector does not describe");
  auto reader = [&](uint64_t s, uint8_t* out) { return s < kDiskSectors && disk.read(static_cast<uint32_t>(s), out); };
  auto before = fat_test::check_volume(*layout, reader);
  bool sound = before.faults.empty();
  // FAT_FUZZ_VERBOSE=1 shows a reproducer's volume and writes.
  const bool verbose = getenv("FAT_FUZZ_VERBOSE") != nullptr;
  if (verbose) {
    for (const auto& f : before.files)
      fprintf(stderr, "file %s cluster %u size %u chain %zu\n", f.name.c_str(), f.first_cluster, f.size, f.chain.size());
    for (const auto& f : before.faults) fprintf(stderr, "fault %s\n", f.c_str());
  }

  disk.on_write = [&](uint32_t sector, const uint8_t* d) {
    if (verbose) fprintf(stderr, "write %u: %.16s\n", sector, reinterpret_cast<const char*>(d));
    uint64_t rel = sector - layout->base;
    bool system = sector < layout->base || rel < layout->reserved;
    if (system && !(layout->fat_bits == 32 && rel == layout->fsinfo && rel != 0))
      fail("write to boot or reserved sector " + std::to_string(sector));
    if (sector >= layout->base + layout->total) fail("write past the volume's end at " + std::to_string(sector));
  };

  const char* names[] = {"TData.csv", "F.TXT", "LOG", "A.B"};
  const char* name = names[op[0] % 4];
  // What the file holds before, when it can be read whole.
  std::string shadow;
  FRESULT first = f_open(&fil, name, FA_READ);
  if (first == FR_OK) f_close(&fil);
  // Read-back is promised on a volume whose chains are sound, and for a new
  // file on any volume: its clusters come from the free ones and its entry
  // goes where the directory's chain leads through clusters in use, so what
  // is crossed or looped elsewhere does not reach it. On a sound volume
  // the read-back of an existing file is promised too.
  bool known = first == FR_NO_FILE || (sound && first == FR_OK && read_all(name, shadow));

  // Append in up to three writes, then a seek back and a read.
  bool clean = false;
  if (f_open(&fil, name, FA_READ | FA_WRITE | FA_OPEN_ALWAYS) == FR_OK) {
    clean = f_lseek(&fil, fil.fsize) == FR_OK;
    size_t total = (op[1] | op[2] << 8) % 3000;
    std::string text;
    for (size_t i = 0; i < total; ++i) text += static_cast<char>('a' + (i * 7 + op[3]) % 26);
    size_t pieces = 1 + op[4] % 3, done = 0;
    for (size_t k = 0; k < pieces && clean; ++k) {
      size_t n = k + 1 == pieces ? total - done : (total - done) / 2;
      UINT bw = 0;
      clean = f_write(&fil, text.data() + done, static_cast<UINT>(n), &bw) == FR_OK && bw == n;
      done += n;
    }
    clean = clean && f_sync(&fil) == FR_OK;
    if (clean) shadow += text;
    if (clean && fil.fsize != shadow.size() && known) fail("size after the append");
    if (clean && !shadow.empty() && known) {
      FSIZE_t at = (op[5] | op[6] << 8) % shadow.size();
      char back[64];
      UINT br = 0;
      UINT want = static_cast<UINT>(std::min<size_t>(sizeof back, shadow.size() - at));
      if (f_lseek(&fil, at) != FR_OK || f_read(&fil, back, want, &br) != FR_OK || br != want ||
          memcmp(back, shadow.data() + at, want) != 0)
        fail("read after a seek differs from what was written");
    }
    if (f_close(&fil) != FR_OK) clean = false;
  }
  if (clean && known) {
    std::string back;
    if (!read_all(name, back) || back != shadow) fail("file read back differs from what was written");
  }
  if (op[7] & 1) {
    // A directory naming the file twice still has the other one.
    std::string upper;
    for (const char* c = name; *c; ++c) upper += static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    int listed = 0;
    for (const auto& f : before.files) listed += f.name == upper;
    if (f_unlink(name) == FR_OK && listed <= 1 && f_open(&fil, name, FA_READ) != FR_NO_FILE)
      fail("an unlinked file opens");
  }
  if (sound && clean) {
    auto after = fat_test::check_volume(*layout, reader);
    if (!after.faults.empty()) fail("a sound volume was damaged: " + after.faults.front());
  }
  f_mount(nullptr, "", 0);
  fat_test::attach(nullptr);
  return 0;
}
