// An independent reading of a FAT volume for the tests' oracles: its layout
// from the boot sector (64-bit arithmetic, the volume at sector `base`), and
// a walk of the root directory's files through the FAT that finds chains
// sharing a cluster, chains into free or out-of-range clusters, and chains
// shorter than their file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fat_test {

struct Layout {
  int fat_bits = 0;  // 12, 16 or 32
  uint64_t base = 0, reserved = 0, fat_sectors = 0, n_fats = 0, root_sectors = 0;
  uint64_t data_start = 0, cluster_sectors = 0, clusters = 0, total = 0;
  uint64_t fsinfo = 0;  // sector number within the volume, 0 when none
  uint32_t root_cluster = 0;
};

// Nothing when the boot sector at `boot` describes no usable volume.
std::optional<Layout> read_layout(const uint8_t* boot, uint64_t base);

// Reads one sector of the card; false when it is out of range.
using SectorReader = std::function<bool(uint64_t sector, uint8_t* out)>;

struct FileEntry {
  std::string name;  // "NAME.EXT"
  uint32_t first_cluster = 0, size = 0;
  std::vector<uint32_t> chain;
};

struct Check {
  std::vector<FileEntry> files;   // of the root directory
  std::vector<std::string> faults;  // cross-links, broken or short chains
};

Check check_volume(const Layout& l, const SectorReader& read);

}  // namespace fat_test
