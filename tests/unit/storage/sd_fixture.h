// Shared pieces of the storage tests: a scratch directory, real FAT images
// made by mkfs.fat, and the real checkers (fsck.fat, mtools) run on them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board/board.h"
#include "devices/sdcard/fat_image.h"
#include "devices/sdcard/sd_card.h"
#include "scenario/scenario.h"

namespace storage_test {

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command, output (stdout and stderr) captured.
inline CommandResult run(const std::string& cmd) {
  CommandResult r;
  std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string sbin(const std::string& tool) {
  for (std::string dir : {"/usr/sbin/", "/sbin/"})
    if (std::filesystem::exists(dir + tool)) return dir + tool;
  return tool;
}

inline CommandResult fsck(const std::string& image) { return run(sbin("fsck.fat") + " -n '" + image + "'"); }

// The file's bytes as mtools reads them; status non-zero when it is missing.
inline CommandResult mtools_read(const std::string& image, const std::string& name) {
  return run("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + image + "' '::" + name + "' - ");
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sdtest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

inline std::string make_image(const std::string& path, int fat, uint32_t size_kb, int spc = 0) {
  sim::FatImageFormat format;
  format.fat_bits = fat;
  format.size_kb = size_kb;
  format.sectors_per_cluster = spc;
  std::string why = sim::make_fat_image(path, format);
  EXPECT_EQ(why, "");
  return path;
}

// The default world with the card given by `sdcard` (a JSON object).
inline sim::Scenario with_card(const std::string& image, const std::string& sdcard_extra = "{}") {
  nlohmann::json card = nlohmann::json::parse(sdcard_extra);
  card["image"] = image;
  return sim::Scenario::defaults().with(nlohmann::json{{"sdcard", card}}.dump());
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace storage_test
