#include "devices/sdcard/fat_image.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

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
