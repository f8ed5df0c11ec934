// The plain, line-oriented log of what a person at the bench would see:
// "[   12.345678] SOURCE text". Deterministic for a given scenario. Each
// entry goes to the sinks as it comes; the log keeps entries for entries()
// and texts() only while keep_entries is on (the default, for tests of short
// runs): a long run streams them and holds nothing.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler.h"

namespace sim {

class EventLog {
 public:
  struct Entry {
    Nanos time;
    std::string source;
    std::string text;
    std::string kind;  // "fault", "violation", "device" or empty
  };

  void add(Nanos t, std::string_view source, std::string text, std::string_view kind = {});
  // Off: entries from now on reach the sinks only (those kept stay).
  void keep_entries(bool keep) { keep_ = keep; }
  // The entries kept.
  const std::vector<Entry>& entries() const { return entries_; }
  // Every entry of a source, in order.
  std::vector<std::string> texts(std::string_view source) const;
  void on_entry(std::function<void(const Entry&)> fn) { sinks_.push_back(std::move(fn)); }

  static std::string format(const Entry& e);
  // One JSON object on one line: t (seconds), source, text and kind when set.
  static std::string json(const Entry& e);

 private:
  bool keep_ = true;
  std::vector<Entry> entries_;
  std::vector<std::function<void(const Entry&)>> sinks_;
};

}  // namespace sim
