// What a serial model took in from the MCU, for tests: every byte while it
// listened and every command line (without its end). Kept only once a test
// asks (keep), so a long run holds none; reading it unasked is a mistake in
// the test and throws rather than showing an empty record.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class SerialHistory {
 public:
  explicit SerialHistory(std::string_view model) : model_(model) {}

  // From now on; off again drops nothing already kept.
  void keep(bool on = true) { keep_ = on; }
  void add_byte(uint8_t byte) {
    if (keep_) bytes_ += static_cast<char>(byte);
  }
  void add_line(const std::string& line) {
    if (keep_) lines_.push_back(line);
  }
  const std::string& bytes() const { return asked(bytes_); }
  const std::vector<std::string>& lines() const { return asked(lines_); }
  void clear_bytes() { bytes_.clear(); }

 private:
  template <class T>
  const T& asked(const T& record) const {
    if (!keep_) throw std::logic_error(std::string(model_) + ": history read but not kept (keep_history())");
    return record;
  }

  std::string_view model_;
  bool keep_ = false;
  std::string bytes_;
  std::vector<std::string> lines_;
};

}  // namespace sim
