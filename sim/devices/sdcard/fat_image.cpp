#include "devices/sdcard/fat_image.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

extern char** environ;

namespace sim {

namespace {

// mkfs.fat lives in sbin, which a user's PATH may lack.
std::string find_mkfs() {
  for (const char* p : {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat", "/usr/local/sbin/mkfs.fat"})
    if (access(p, X_OK) == 0) return p;
  return "mkfs.fat";
}

constexpr std::size_t kSector = 512;

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A FAT boot sector: a jump, the 0x55AA signature and a sound BIOS
// parameter block (sector size, a power-of-two cluster, reserved sectors
// and at least one FAT).
bool fat_boot_sector(const uint8_t* b) {
  if (le(b + 510, 2) != 0xAA55) return false;
  if (b[0] != 0xEB && b[0] != 0xE9) return false;
  uint32_t bytes_per_sector = le(b + 11, 2);
  uint8_t per_cluster = b[13];
  return (bytes_per_sector == 512 || bytes_per_sector == 1024 || bytes_per_sector == 2048 ||
          bytes_per_sector == 4096) &&
         per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0 && le(b + 14, 2) != 0 && b[16] != 0;
}

bool read_sector(int fd, uint64_t lba, uint8_t* out) {
  return pread(fd, out, kSector, static_cast<off_t>(lba * kSector)) == static_cast<ssize_t>(kSector);
}

}  // namespace

std::string card_image_problem(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "'" + path + "': " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "'" + path + "' is a directory";
  if (!S_ISREG(st.st_mode)) return "'" + path + "' is not a regular file";
  if (st.st_size == 0) return "'" + path + "' is empty (0 bytes)";
  if (static_cast<std::size_t>(st.st_size) < kSector) return "'" + path + "' is smaller than one 512-byte block";
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return "'" + path + "' cannot be opened for writing: " + std::strerror(errno);
  std::array<uint8_t, kSector> b{};
  bool fat = read_sector(fd, 0, b.data()) && fat_boot_sector(b.data());
  if (!fat && le(b.data() + 510, 2) == 0xAA55) {
    // A partition table: a FAT volume in any of its four entries will do.
    std::array<uint8_t, 64> table{};
    std::memcpy(table.data(), b.data() + 446, table.size());
    for (int i = 0; i < 4 && !fat; ++i) {
      const uint8_t* e = table.data() + 16 * i;
      uint32_t start = le(e + 8, 4);
      fat = e[4] != 0 && start != 0 && read_sector(fd, start, b.data()) && fat_boot_sector(b.data());
    }
  }
  close(fd);
  if (!fat) return "'" + path + "' holds no FAT volume (make one with mkfs.fat, or name a missing file to have one made)";
  return {};
}

std::string prepare_card_image(const std::string& path, const FatImageFormat& format) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return card_image_problem(path);
  // mkfs.fat says nothing useful about a folder that is missing or read-only.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return "'" + path + "' cannot be created: " + std::strerror(errno);
  close(fd);
  unlink(path.c_str());
  return make_fat_image(path, format);
}

std::string make_fat_image(const std::string& path, const FatImageFormat& format) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return "image '" + path + "' already exists";
  if (format.fat_bits != 12 && format.fat_bits != 16 && format.fat_bits != 32) return "FAT type must be 12, 16 or 32";
  std::vector<std::string> args = {find_mkfs(), "-C", "-F", std::to_string(format.fat_bits), "-S", "512",
                                   "--invariant", "-n", format.label};
  if (format.sectors_per_cluster > 0) {
    args.push_back("-s");
    args.push_back(std::to_string(format.sectors_per_cluster));
  }
  args.push_back(path);
  args.push_back(std::to_string(format.size_kb));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "cannot run mkfs.fat (dosfstools installed?)";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "lost track of mkfs.fat";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    unlink(path.c_str());
    return "mkfs.fat failed to make a FAT" + std::to_string(format.fat_bits) + " image of " +
           std::to_string(format.size_kb) + " KB";
  }
  return {};
}

}  // namespace sim
