// How a run's expectations decide board-sim's exit code, and what the
// summary at the end reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/board.h"
#include "board/run_session.h"

namespace {

struct Outcome {
  int code;
  std::string summary;
};

// Feeds `lines` (source, text, kind) through a session and finishes it.
Outcome run(sim::RunOptions opt, const std::vector<std::array<std::string, 3>>& lines, bool* stopped = nullptr) {
  sim::Board board;
  sim::RunSession session(board, std::move(opt), nullptr);
  board.log().on_entry([&](const sim::EventLog::Entry& e) { session.entry(e); });
  for (const auto& l : lines) board.log().add(0, l[0], l[1], l[2]);
  session.after_slice();
  if (stopped) *stopped = session.should_stop();
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  int code = session.finish("", out);
  std::fclose(out);
  Outcome o{code, std::string(text, size)};
  std::free(text);
  return o;
}

TEST(RunSession, ExpectationsDecideTheExitCode) {
  std::vector<std::array<std::string, 3>> log = {{"LCD", "1:\"Starting\" 2:\"Modem Started\"", ""},
                                                 {"WARN", "lcd: enable pulse 100 ns", "violation"},
                                                 {"FAULT", "sdcard: removed_at: card pulled out", "fault"}};
  sim::RunOptions seen;
  seen.expect = {"Modem Started", "card pulled out"};
  EXPECT_EQ(run(seen, log).code, sim::kExitOk);

  sim::RunOptions missing;
  missing.expect = {"Modem Started", "MQTT connected"};
  Outcome o = run(missing, log);
  EXPECT_EQ(o.code, sim::kExitExpectation);
  EXPECT_NE(o.summary.find("expected text never seen: \"MQTT connected\""), std::string::npos) << o.summary;
  EXPECT_EQ(o.summary.find("never seen: \"Modem Started\""), std::string::npos) << o.summary;

  sim::RunOptions fail_on;
  fail_on.fail_on = {"card pulled out"};
  bool stopped = false;
  o = run(fail_on, log, &stopped);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(o.code, sim::kExitExpectation);

  sim::RunOptions strict;
  strict.strict = true;
  o = run(strict, log);
  EXPECT_EQ(o.code, sim::kExitExpectation);
  EXPECT_NE(o.summary.find("1 model violations, 1 scenario faults fired"), std::string::npos) << o.summary;
  EXPECT_EQ(run(sim::RunOptions{}, log).code, sim::kExitOk);  // violations alone do not fail a run
}

TEST(RunSession, QuietSourcesAreCountedButNotShown) {
  sim::Board board;
  sim::RunOptions opt;
  opt.quiet_sources = sim::parse_sources("LED,POWER");
  opt.expect = {"red=on"};
  sim::RunSession session(board, opt, nullptr);
  EXPECT_FALSE(session.entry({0, "LED", "red=on green=off blue=off", ""}));
  EXPECT_TRUE(session.entry({0, "LCD", "1:\"\" 2:\"\"", ""}));
  EXPECT_EQ(sim::parse_sources("none"), std::set<std::string>{});
  EXPECT_EQ(sim::parse_sources(""), std::set<std::string>{});
  EXPECT_EQ(sim::parse_sources("LED,,SLEEP"), (std::set<std::string>{"LED", "SLEEP"}));
  std::FILE* sink = std::fopen("/dev/null", "w");
  EXPECT_EQ(session.finish("", sink), sim::kExitOk);  // the hidden line still met the expectation
  std::fclose(sink);
}

TEST(RunSession, AbnormalStopOutranksExpectations) {
  sim::Board board;
  sim::RunOptions opt;
  opt.expect = {"never"};
  sim::RunSession session(board, opt, nullptr);
  std::FILE* sink = std::fopen("/dev/null", "w");
  EXPECT_EQ(session.finish("lock-up at 3 s", sink), sim::kExitAbnormal);
  std::fclose(sink);
}

}  // namespace
