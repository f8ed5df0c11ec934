// Where a register model reports an access it refuses or leaves out (a
// write without the key, a bit it does not model): the microcontroller
// collects these with its bus violations. Models never print.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace sim {

class ModelLog {
 public:
  using Sink = std::function<void(std::string)>;
  void report_to(Sink sink) { sink_ = std::move(sink); }

 protected:
  explicit ModelLog(const char* name) : name_(name) {}
  void violation(const std::string& what) const {
    if (sink_) sink_(std::string(name_) + ": " + what);
  }

 private:
  const char* name_;
  Sink sink_;
};

}  // namespace sim
