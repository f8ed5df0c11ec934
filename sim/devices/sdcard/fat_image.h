// FAT images for the simulated SD card, made by the real mkfs.fat so the
// volume is exactly what a user's card formatter would produce.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct FatImageFormat {
  uint32_t size_kb = 64 * 1024;
  int fat_bits = 32;            // 12, 16 or 32
  int sectors_per_cluster = 0;  // 0 = mkfs.fat's choice
  std::string label = "VELTOR";
};

// Creates a new image file at `path` (which must not exist). Returns an empty
// string on success, else why it failed.
std::string make_fat_image(const std::string& path, const FatImageFormat& format);

// Why an existing file cannot serve as a card image (empty when it can): a
// directory, empty, not writable, or holding no FAT volume (none in its
// first sector nor in a partition its partition table lists). The file is
// only read.
std::string card_image_problem(const std::string& path);

// A card image named by the user: made with `format` when missing, else
// checked, never replaced. Returns why it cannot be used, or "".
std::string prepare_card_image(const std::string& path, const FatImageFormat& format);

}  // namespace sim
