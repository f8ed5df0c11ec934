// One run of board-sim as a CI job or a bench engineer sees it: which log
// lines are shown, the texts it must see (--expect) or must not (--fail-on),
// --strict about model violations, progress on a terminal, pacing against
// the wall clock, a clean stop on SIGINT/SIGTERM between slices and the
// summary printed at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/event_log.h"
#include "scheduler.h"

namespace sim {

class Board;

struct RunOptions {
  std::vector<std::string> expect;   // each must show on the LCD or in a log line
  std::vector<std::string> fail_on;  // none may
  std::set<std::string> quiet_sources{"LED"};  // log sources not printed
  bool strict = false;                         // a model violation fails the run
  std::optional<double> realtime;              // virtual seconds per wall second
  bool progress = false;                       // a status line on stderr
};

// board-sim's exit codes.
enum ExitCode : int { kExitOk = 0, kExitExpectation = 1, kExitBadInput = 2, kExitAbnormal = 3, kExitStopped = 130 };

// Parses "LED,POWER" (or "none" / empty: every source shown).
std::set<std::string> parse_sources(const std::string& list);

// SIGINT and SIGTERM ask the run to stop at the end of the present slice; a
// second signal ends the process at once.
void install_stop_signals();
bool stop_requested();

class RunSession {
 public:
  RunSession(Board& board, RunOptions options, std::FILE* progress_out = stderr);

  // Every log entry passes here first; false: the entry is not printed.
  bool entry(const EventLog::Entry& e);
  // After each slice of the run: the LCD checked, progress shown, pacing.
  void after_slice();
  // A --fail-on text was seen or a stop signal came: end the run now.
  bool should_stop() const { return !failed_on_.empty() || stop_requested(); }

  // The end of the run. `abnormal` is why the run stopped early (firmware
  // fault, lock-up, cycles not reached) or empty. Prints the summary to
  // `out` and returns the exit code.
  int finish(const std::string& abnormal, std::FILE* out);

  uint64_t violations() const { return violations_; }
  uint64_t faults() const { return faults_; }

 private:
  void seen(const std::string& text);
  void clear_progress();

  Board& board_;
  RunOptions opt_;
  std::FILE* progress_out_;
  std::vector<bool> expect_met_;
  std::vector<std::string> failed_on_;
  uint64_t violations_ = 0, faults_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
  std::chrono::steady_clock::time_point last_progress_;
  Nanos virtual_start_ = 0;
  bool progress_shown_ = false;
};

}  // namespace sim
