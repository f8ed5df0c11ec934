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
  std::size_t written() const { return modem_seen_ + wifi_seen_; }

 private:
  Board& board_;
  std::ostream& out_;
  std::size_t modem_seen_ = 0;  // of the modem's broker (both links when they share its record)
  std::size_t wifi_seen_ = 0;   // of the Wi-Fi module's broker, when it keeps a record of its own
};

}  // namespace sim
