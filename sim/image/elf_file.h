// A linked chip image as the programmer would flash it: the bytes of its
// loadable segments at their load addresses, and its symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ElfFile {
 public:
  struct Segment {
    uint32_t address;  // load address (where the programmer writes it)
    std::vector<uint8_t> bytes;
  };

  // Reads an ELF32 little-endian ARM executable; throws ImageError with a
  // one-line reason otherwise.
  static ElfFile load(const std::string& path);

  const std::vector<Segment>& segments() const { return segments_; }
  std::optional<uint32_t> symbol(const std::string& name) const;
  uint32_t entry() const { return entry_; }

 private:
  std::vector<Segment> segments_;
  std::map<std::string, uint32_t> symbols_;
  uint32_t entry_ = 0;
};

}  // namespace sim
