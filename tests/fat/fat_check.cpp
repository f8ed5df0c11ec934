#include "fat_check.h"

#include <climits>
#include <cstdint>
#include <set>

namespace fat_test {

namespace {

uint32_t ld16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t ld32(const uint8_t* p) { return ld16(p) | ld16(p + 2) << 16; }

}  // namespace

std::optional<Layout> read_layout(const uint8_t* b, uint64_t base) {
  if (ld16(b + 510) != 0xAA55 || ld16(b + 11) != 512) return std::nullopt;
  Layout l;
  l.base = base;
  l.cluster_sectors = b[13];
  l.reserved = ld16(b + 14);
  l.n_fats = b[16];
  uint64_t root_entries = ld16(b + 17);
  l.total = ld16(b + 19) ? ld16(b + 19) : ld32(b + 32);
  l.fat_sectors = ld16(b + 22) ? ld16(b + 22) : ld32(b + 36);
  if (!l.cluster_sectors || (l.cluster_sectors & (l.cluster_sectors - 1)) || !l.reserved || !l.n_fats ||
      !l.fat_sectors)
    return std::nullopt;
  l.root_sectors = (root_entries * 32 + 511) / 512;
  l.data_start = l.reserved + l.n_fats * l.fat_sectors + l.root_sectors;
  if (l.data_start >= l.total) return std::nullopt;
  l.clusters = (l.total - l.data_start) / l.cluster_sectors;
  l.fat_bits = l.clusters < 4085 ? 12 : l.clusters < 65525 ? 16 : 32;
  if (l.fat_bits == 32) {
    l.root_cluster = ld32(b + 44);
    uint64_t fsi = ld16(b + 48);
    if (fsi && fsi < l.reserved) l.fsinfo = fsi;
  }
  return l;
}

Check check_volume(const Layout& l, const SectorReader& read) {
  Check out;
  uint8_t sec[512];
  uint8_t fat_sec[512];
  uint64_t fat_loaded = UINT64_MAX;
  auto fat_byte = [&](uint64_t off, uint32_t& v) {
    uint64_t sector = l.base + l.reserved + off / 512;
    if (sector != fat_loaded && !read(sector, fat_sec)) return false;
    fat_loaded = sector;
    v = fat_sec[off % 512];
    return true;
  };
  // The first FAT's entry for cluster `c`.
  auto fat_entry = [&](uint32_t c, uint32_t& v) {
    uint32_t b[4] = {};
    int bytes = l.fat_bits == 32 ? 4 : 2;
    uint64_t off = l.fat_bits == 12 ? c + c / 2 : uint64_t{c} * (l.fat_bits / 8);
    for (int k = 0; k < bytes; ++k)
      if (!fat_byte(off + k, b[k])) return false;
    v = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
    if (l.fat_bits == 12) v = (c & 1) ? v >> 4 : v & 0xFFF;
    if (l.fat_bits == 32) v &= 0x0FFFFFFF;
    return true;
  };
  const uint32_t eoc = l.fat_bits == 12 ? 0xFF8 : l.fat_bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
  const uint32_t bad = eoc - 1;
  std::set<uint32_t> used;
  // Follows a chain from `first`; false when it is broken.
  auto follow = [&](uint32_t first, std::vector<uint32_t>& chain, const std::string& what) {
    for (uint32_t c = first;;) {
      if (c < 2 || c >= l.clusters + 2) {
        out.faults.push_back(what + ": chain leaves the volume at " + std::to_string(c));
        return false;
      }
      if (!used.insert(c).second) {
        out.faults.push_back(what + ": cluster " + std::to_string(c) + " cross-linked");
        return false;
      }
      chain.push_back(c);
      uint32_t next = 0;
      if (!fat_entry(c, next)) {
        out.faults.push_back(what + ": FAT unreadable");
        return false;
      }
      if (next >= eoc) return true;
      if (next == 0 || next == bad) {
        out.faults.push_back(what + ": chain runs into a " + (next ? "bad" : "free") + " cluster");
        return false;
      }
      c = next;
    }
  };

  // The root directory's sectors.
  std::vector<uint64_t> root;
  if (l.fat_bits == 32) {
    std::vector<uint32_t> chain;
    if (!follow(l.root_cluster, chain, "root directory")) return out;
    for (uint32_t c : chain)
      for (uint64_t s = 0; s < l.cluster_sectors; ++s)
        root.push_back(l.base + l.data_start + (c - 2) * l.cluster_sectors + s);
  } else {
    for (uint64_t s = 0; s < l.root_sectors; ++s) root.push_back(l.base + l.reserved + l.n_fats * l.fat_sectors + s);
  }
  bool ended = false;
  for (uint64_t s : root) {
    if (!read(s, sec)) break;
    for (int e = 0; e < 16; ++e) {
      const uint8_t* d = sec + 32 * e;
      // Every entry after the first unused one must be unused as well: a new
      // entry there would bring the ones behind it into the directory.
      if (ended && d[0] != 0) {
        out.faults.push_back("root directory: entries after its end");
        return out;
      }
      ended |= d[0] == 0;
      if (ended) continue;
      if (d[0] == 0xE5 || (d[11] & 0x0F) == 0x0F || (d[11] & 0x08)) continue;  // free, long name, label
      FileEntry f;
      std::string base_name(reinterpret_cast<const char*>(d), 8), ext(reinterpret_cast<const char*>(d + 8), 3);
      while (!base_name.empty() && base_name.back() == ' ') base_name.pop_back();
      while (!ext.empty() && ext.back() == ' ') ext.pop_back();
      f.name = ext.empty() ? base_name : base_name + "." + ext;
      f.first_cluster = ld16(d + 26) | (l.fat_bits == 32 ? ld16(d + 20) << 16 : 0);
      f.size = ld32(d + 28);
      bool dir = d[11] & 0x10;
      if (f.first_cluster) {
        if (follow(f.first_cluster, f.chain, f.name) && !dir) {
          uint64_t room = f.chain.size() * l.cluster_sectors * 512;
          if (room < f.size) out.faults.push_back(f.name + ": chain shorter than the file");
        }
      } else if (f.size && !dir) {
        out.faults.push_back(f.name + ": a size without clusters");
      }
      out.files.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace fat_test
