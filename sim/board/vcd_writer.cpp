#include "board/vcd_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::size_t kFlushAt = 1u << 17;  // pending changes before a flush is tried
}

VcdWriter::VcdWriter(std::string path, std::function<Nanos()> now)
    : path_(std::move(path)), body_path_(path_ + ".body"), now_(std::move(now)) {
  // Probe the destination first, so a bad path fails before the run.
  std::FILE* out = std::fopen(path_.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
  std::fclose(out);
  body_ = std::fopen(body_path_.c_str(), "w+b");
  if (!body_) throw std::runtime_error("cannot write " + body_path_ + ": " + std::strerror(errno));
}

VcdWriter::~VcdWriter() { finish(); }

int VcdWriter::signal(std::string name, bool initial) {
  signals_.push_back({std::move(name), initial, initial});
  return static_cast<int>(signals_.size() - 1);
}

std::string VcdWriter::code(int id) const {
  // Identifiers from the printable characters '!' to '~', little end first.
  std::string s;
  unsigned n = static_cast<unsigned>(id);
  do {
    s += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n);
  return s;
}

void VcdWriter::change(int id, Nanos t, bool value) {
  if (finished_) return;
  pending_.push_back({std::max(t, flushed_), seq_++, id, value});
  last_change_ = std::max(last_change_, t);
  if (pending_.size() >= flush_at_) {
    Nanos now = now_();
    if (now > kLookback) flush(now - kLookback);
    // What is still pending is recent: wait until it has doubled.
    flush_at_ = std::max(kFlushAt, 2 * pending_.size());
  }
}

void VcdWriter::flush(Nanos upto) {
  std::stable_sort(pending_.begin(), pending_.end(), [](const Change& a, const Change& b) { return a.t < b.t; });
  std::size_t n = 0;
  for (; n < pending_.size() && pending_[n].t <= upto; ++n) {
    const Change& c = pending_[n];
    Signal& s = signals_[c.id];
    if (s.current == c.value) continue;
    s.current = c.value;
    if (c.t == 0) {  // before anything is written: the level at the start
      s.initial = c.value;
      continue;
    }
    s.changed = true;
    if (c.t != last_written_) {
      std::fprintf(body_, "#%llu\n", static_cast<unsigned long long>(c.t));
      last_written_ = c.t;
    }
    std::fprintf(body_, "%c%s\n", c.value ? '1' : '0', code(c.id).c_str());
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  flushed_ = std::max(flushed_, upto);
}

std::string VcdWriter::finish() {
  if (finished_) return {};
  finished_ = true;
  flush(kNever);
  std::string error;
  std::FILE* out = std::fopen(path_.c_str(), "wb");
  if (!out) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
  } else {
    std::fprintf(out, "$version board-sim $end\n$timescale 1ns $end\n$scope module board $end\n");
    for (std::size_t i = 0; i < signals_.size(); ++i)
      if (signals_[i].changed)
        std::fprintf(out, "$var wire 1 %s %s $end\n", code(static_cast<int>(i)).c_str(), signals_[i].name.c_str());
    std::fprintf(out, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (std::size_t i = 0; i < signals_.size(); ++i)
      if (signals_[i].changed)
        std::fprintf(out, "%c%s\n", signals_[i].initial ? '1' : '0', code(static_cast<int>(i)).c_str());
    std::fprintf(out, "$end\n");
    if (std::ferror(body_)) error = "error writing " + body_path_;
    std::rewind(body_);
    char buf[1 << 16];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, body_)) > 0) std::fwrite(buf, 1, got, out);
    // The end of the run, so viewers show the last stretch too.
    Nanos end = std::max({now_(), last_change_, last_written_});
    if (end > last_written_) std::fprintf(out, "#%llu\n", static_cast<unsigned long long>(end));
    if ((std::ferror(out) || std::ferror(body_)) && error.empty()) error = "error writing " + path_;
    if (std::fclose(out) != 0 && error.empty()) error = "error writing " + path_;
  }
  std::fclose(body_);
  body_ = nullptr;
  std::remove(body_path_.c_str());
  return error;
}

}  // namespace sim
