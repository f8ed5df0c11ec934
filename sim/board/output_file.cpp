#include "board/output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

OutputFile::Buffer::Buffer(int fd) : fd_(fd) { setp(data_, data_ + sizeof data_); }

bool OutputFile::Buffer::drain() {
  const char* p = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  while (left > 0 && error == 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else p += n, left -= static_cast<std::size_t>(n);
  }
  setp(data_, data_ + sizeof data_);
  return error == 0;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int OutputFile::Buffer::sync() { return drain() ? 0 : -1; }

OutputFile::OutputFile(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)), stream_(nullptr) {
  if (fd_ < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  buffer_ = std::make_unique<Buffer>(fd_);
  stream_.rdbuf(buffer_.get());
}

OutputFile::~OutputFile() {
  stream_.flush();
  ::close(fd_);
}

std::string OutputFile::error() const { return buffer_->error ? std::strerror(buffer_->error) : ""; }

namespace {

// What makes two names one file: device and inode where it exists, else
// the path made absolute with its existing part's links resolved. Empty
// for a character device, which any number of outputs may share.
struct Identity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  bool operator==(const Identity& o) const {
    return exists == o.exists && (exists ? dev == o.dev && ino == o.ino : path == o.path);
  }
};

std::optional<Identity> identity(const std::string& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return std::nullopt;
    return Identity{true, st.st_dev, st.st_ino, {}};
  }
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  // A link to a file not made yet names the file it will make.
  for (int hops = 0; hops < 8 && fs::is_symlink(p, ec); ++hops) {
    fs::path target = fs::read_symlink(p, ec);
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(p, ec);
  return Identity{false, 0, 0, (ec ? p : resolved).lexically_normal().string()};
}

}  // namespace

std::string overlapping_files(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
  struct Seen {
    const NamedFile* file;
    Identity id;
  };
  std::vector<Seen> inputs_seen, outputs_seen;
  for (const auto& f : inputs)
    if (!f.path.empty())
      if (auto id = identity(f.path)) inputs_seen.push_back({&f, *id});
  for (const auto& out : outputs) {
    if (out.path.empty()) continue;
    auto id = identity(out.path);
    if (!id) continue;
    for (const auto& in : inputs_seen)
      if (in.id == *id) return out.what + " '" + out.path + "' is the " + in.file->what + " file";
    for (const auto& other : outputs_seen)
      if (other.id == *id)
        return out.what + " '" + out.path + "' is the file of " + other.file->what + " too";
    outputs_seen.push_back({&out, *id});
  }
  return {};
}

}  // namespace sim
