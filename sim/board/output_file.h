// The files a run writes besides the card image: the event log, the
// telemetry, the serial transcript. Each is written through a buffer of its
// own that keeps its first write error with the reason (a full disk,
// /dev/full), so a run whose outputs are incomplete says which and why
// instead of losing what it wrote in silence.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace sim {

class OutputFile {
 public:
  // Creates or empties `path`; throws std::runtime_error ("cannot write
  // PATH: reason") when it cannot.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return stream_; }
  // Writes out what is buffered.
  void flush() { stream_.flush(); }
  // "" while every byte written out so far went through; else the reason
  // of the first failure ("No space left on device"). Later writes are
  // dropped: the file is incomplete either way.
  std::string error() const;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    int error = 0;  // errno of the first failed write

   protected:
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    bool drain();
    int fd_;
    char data_[1 << 16];
  };
  int fd_;
  std::unique_ptr<Buffer> buffer_;
  std::ostream stream_;
};

// A file named on the command line or in the scenario: what names it
// ("--telemetry") and its path ("" when none is given).
struct NamedFile {
  std::string what;
  std::string path;
};

// Outputs that would write over an input or into one another: the first
// such pair as one line ("--telemetry 'card.img' is the --sd-image file"),
// or "". Files that exist are compared by device and inode (links, /dev/fd
// names, /dev/stdout), others by their resolved path; character devices
// such as /dev/null are shared freely.
std::string overlapping_files(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

}  // namespace sim
