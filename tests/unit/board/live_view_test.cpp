// The live view on a terminal: it shows the virtual time and the cycle, and
// no line of the box is wider than the terminal (a wrapped line would break
// the redraw, which moves the cursor up by the lines it drew).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "board/board.h"
#include "board/board_view.h"

namespace {

// Everything written to the terminal so far, escape sequences and CRs removed.
std::string drain(int master) {
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b') {
      while (i < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[i]))) ++i;
      continue;
    }
    if (raw[i] != '\r') out += raw[i];
  }
  return out;
}

std::size_t columns(const std::string& line) {
  std::size_t n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(LiveView, ShowsClockAndCycleWithinTheTerminalWidth) {
  for (unsigned short width : {24, 40, 120}) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = width;
    ws.ws_row = 40;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::FILE* term = fdopen(slave, "w");
    ASSERT_NE(term, nullptr);
    {
      sim::Board board;
      board.power_on();
      board.run_for(3 * sim::kSec);
      sim::LiveView view(board, term);
      view.refresh();
      view.finish();
    }
    std::fflush(term);
    std::string screen = drain(master);
    std::fclose(term);
    close(master);
    EXPECT_NE(screen.find(width < 30 ? "t 0:00:03.0" : "t 0:00:03.0  cycle 0"), std::string::npos) << screen;
    std::size_t start = 0;
    while (start < screen.size()) {
      std::size_t end = screen.find('\n', start);
      if (end == std::string::npos) end = screen.size();
      std::string line = screen.substr(start, end - start);
      EXPECT_LT(columns(line), width) << width << ": " << line;
      start = end + 1;
    }
  }
}

}  // namespace
