// A card image the user names: made when missing, taken when it holds a FAT
// volume (whole or in a partition), refused otherwise and never changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "unit/storage/sd_fixture.h"

namespace {

using storage_test::fsck;
using storage_test::make_image;
using storage_test::read_file;
using storage_test::ScratchDir;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

sim::FatImageFormat small_fat16() {
  sim::FatImageFormat f;
  f.fat_bits = 16;
  f.size_kb = 32 * 1024;
  return f;
}

TEST(CardImage, AMissingImageIsMadeThenTakenUnchanged) {
  ScratchDir dir;
  std::string path = dir.file("card.img");
  ASSERT_EQ(sim::prepare_card_image(path, small_fat16()), "");
  EXPECT_EQ(fsck(path).status, 0);
  EXPECT_EQ(std::filesystem::file_size(path), 32u * 1024 * 1024);
  std::string before = read_file(path);
  EXPECT_EQ(sim::prepare_card_image(path, small_fat16()), "");
  EXPECT_EQ(read_file(path), before);
}

TEST(CardImage, AVolumeInAPartitionIsTaken) {
  ScratchDir dir;
  std::string volume = read_file(make_image(dir.file("volume.img"), 16, 32 * 1024));
  std::string disk(2048 * 512, '\0');
  // One partition entry: FAT16 LBA (0x0E) from sector 2048.
  disk[446 + 4] = 0x0E;
  disk[446 + 8] = 0x00;
  disk[446 + 9] = 0x08;
  disk[510] = 0x55;
  disk[511] = static_cast<char>(0xAA);
  write_file(dir.file("disk.img"), disk + volume);
  EXPECT_EQ(sim::card_image_problem(dir.file("disk.img")), "");
  // The same table pointing at an empty sector holds no volume.
  write_file(dir.file("hollow.img"), disk + std::string(volume.size(), '\0'));
  EXPECT_NE(sim::card_image_problem(dir.file("hollow.img")).find("holds no FAT volume"), std::string::npos);
}

TEST(CardImage, WhatIsNotACardIsRefusedAndLeftAsItWas) {
  ScratchDir dir;
  std::string signed_only(4096, 'x');
  signed_only[510] = 0x55;
  signed_only[511] = static_cast<char>(0xAA);
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  };
  for (const Case& c : {Case{"empty", "", "is empty"}, Case{"tiny", "FAT", "smaller than one 512-byte block"},
                        Case{"text", std::string(2000, 'a'), "holds no FAT volume"},
                        Case{"zeros", std::string(1 << 20, '\0'), "holds no FAT volume"},
                        Case{"signed-only", signed_only, "holds no FAT volume"}}) {
    std::string path = dir.file(std::string(c.name) + ".img");
    write_file(path, c.bytes);
    std::string why = sim::prepare_card_image(path, small_fat16());
    EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
    EXPECT_NE(why.find(path), std::string::npos) << c.name << ": " << why;
    EXPECT_EQ(read_file(path), c.bytes) << c.name;
  }
  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_NE(sim::prepare_card_image(dir.file("folder"), small_fat16()).find("is a directory"), std::string::npos);
  EXPECT_NE(sim::prepare_card_image(dir.file("none/card.img"), small_fat16()).find("cannot be created"),
            std::string::npos);
}

}  // namespace
