// Value Change Dump of one-bit signals in virtual time (1 ns resolution), as
// GTKWave, PulseView and sigrok read it. Changes may arrive a little out of
// order (a received serial byte is known only once its stop bit is done), so
// they are held back for a short window and written in time order. Only
// signals that ever change are declared; a change to the value a signal
// already has writes nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

class VcdWriter {
 public:
  // How far in the past a change may still be dated.
  static constexpr Nanos kLookback = 50 * kMs;

  // Throws std::runtime_error when the file cannot be written.
  VcdWriter(std::string path, std::function<Nanos()> now);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // Declares a signal with its level at time 0; returns its handle.
  int signal(std::string name, bool initial);
  void change(int id, Nanos t, bool value);
  // Writes the file; later changes are ignored. Returns an error text, or
  // empty on success.
  std::string finish();

 private:
  struct Change {
    Nanos t;
    uint64_t seq;
    int id;
    bool value;
  };
  struct Signal {
    std::string name;
    bool initial;
    bool current;
    bool changed = false;
  };
  void flush(Nanos upto);
  std::string code(int id) const;

  std::string path_, body_path_;
  std::function<Nanos()> now_;
  std::FILE* body_ = nullptr;
  bool finished_ = false;
  std::vector<Signal> signals_;
  std::vector<Change> pending_;
  uint64_t seq_ = 0;
  std::size_t flush_at_ = 1u << 17;
  Nanos flushed_ = 0;       // every change up to here is in the body
  Nanos last_written_ = 0;  // time of the last "#" line in the body
  Nanos last_change_ = 0;
};

}  // namespace sim
