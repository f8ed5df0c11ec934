// The JSON-lines record of published telemetry: one object per message the
// board's links hand to their broker from the record's making on, written as
// the broker accepts it, with the virtual time `t` in seconds, the link,
// topic, QoS, retain flag and the payload exactly as sent. With `wall_clock`
// each line also carries `wall`, the Unix time (s) the message went to a real
// broker, for measuring its way to a subscriber.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>

namespace sim {

class Board;

class TelemetryLog {
 public:
  TelemetryLog(Board& board, std::ostream& out, bool wall_clock = false);
  // Flushes what was written since the last call.
  void poll();
  std::size_t written() const { return sink_->written; }

 private:
  struct Sink {
    std::ostream& out;
    std::size_t written = 0;
  };
  // The brokers' listeners hold it weakly: they outlive this record.
  std::shared_ptr<Sink> sink_;
};

}  // namespace sim
