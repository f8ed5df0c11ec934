// What a person at the bench sees, in two forms: log lines the Board adds
// when the LCD text, the LEDs or the rails settle on a new state ("LCD",
// "LED", "POWER"), and a live framed view for a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "board/event_log.h"

namespace sim {

class Board;

// Turns LCD and indicator changes into log lines. Changes are merged until
// the display has been quiet for a moment, so one text written character by
// character is one line; the times are virtual, so the log is deterministic.
void log_board_view(Board& board);

// The LCD's two lines, the LEDs, rails and backlight, the virtual time and
// the cycle in a box redrawn at the bottom of a terminal (each line cut to
// its width), with the log scrolling above it.
class LiveView {
 public:
  LiveView(Board& board, std::FILE* out) : board_(board), out_(out) {}
  ~LiveView() { finish(); }
  // Prints a log line above the box.
  void entry(const EventLog::Entry& e);
  // Redraws the box when what it shows has changed.
  void refresh();
  // Leaves the last box on the screen.
  void finish();

 private:
  std::string render() const;
  void erase();

  Board& board_;
  std::FILE* out_;
  std::string drawn_;
  int drawn_lines_ = 0;
  std::chrono::steady_clock::time_point drawn_at_{};
};

}  // namespace sim
