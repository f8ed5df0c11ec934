// A card in memory for the FAT layer, without the SD driver below it: the
// image's sectors with the ones written since kept apart, a power cut after
// a given number of sector writes (a sector is stored whole or not at all,
// as the card model does), and a look at every write before it lands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fat_test {

class RamDisk {
 public:
  static constexpr uint32_t kSector = 512;

  // `base` (whole sectors) stays unchanged and must outlive the disk;
  // sectors past its end read as zeros up to `sectors`.
  RamDisk(const std::vector<uint8_t>& base, uint32_t sectors) : base_(base), sectors_(sectors) {}

  uint32_t sectors() const { return sectors_; }
  bool read(uint32_t sector, uint8_t* out) const;
  // False once the power is gone (the sector is then not stored).
  bool write(uint32_t sector, const uint8_t* in);

  std::optional<uint64_t> cut_after;  // sector writes stored before the power goes
  std::function<void(uint32_t sector, const uint8_t* data)> on_write;
  uint64_t writes() const { return writes_; }
  bool power_lost() const { return power_lost_; }
  // The card as it is now: whole, or the sectors written since the image.
  std::vector<uint8_t> contents() const;
  const std::unordered_map<uint32_t, std::array<uint8_t, kSector>>& written() const { return written_; }
  // Power back, as after a restart: what was stored stays.
  void restore_power() {
    power_lost_ = false;
    cut_after.reset();
  }

 private:
  const std::vector<uint8_t>& base_;
  uint32_t sectors_;
  uint64_t writes_ = 0;
  bool power_lost_ = false;
  std::unordered_map<uint32_t, std::array<uint8_t, kSector>> written_;
};

// The disk the FAT layer's disk calls reach (drive 0); null: no card.
void attach(RamDisk* disk);

}  // namespace fat_test
