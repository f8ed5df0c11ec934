// The JSON-lines record of published telemetry: one object per message the
// board's links handed to their broker, with the virtual time `t` in seconds,
// the link, topic, QoS, retain flag and the payload exactly as sent.
#pragma once

#include <cstddef>
#include <ostream>

namespace sim {

class Board;

class TelemetryLog {
 public:
  TelemetryLog(Board& board, std::ostream& out) : board_(board), out_(out) {}
  // Writes the messages published since the last call.
  void poll();
  std::size_t written() const { return lte_seen_; }

 private:
  Board& board_;
  std::ostream& out_;
  std::size_t lte_seen_ = 0;
};

}  // namespace sim
