// What a run tells of its energy: the end summary's lines, a timeline of
// the current part by part (the mean over each interval, so the rows add up
// to the charge) with the battery's voltage and the share of each interval
// asleep, written as CSV as the run goes, and a self-contained HTML page of
// plots made from the same timeline at the end.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "scheduler.h"

namespace sim {

class Board;

// "energy: ..." lines for the summary at `t`.
std::vector<std::string> energy_summary(const Board& board);

class EnergyTimeline {
 public:
  struct Row {
    Nanos start, width;
    std::vector<double> amps;  // mean per channel
    double volts;              // the battery's, at the row's end
    double asleep;             // share of the row in STOP mode
  };
  EnergyTimeline(Board& board, Nanos width, std::function<void(const Row&)> sink);
  // The rows up to `t`, the last one possibly shorter.
  void finish(Nanos t);

 private:
  void advance(Nanos t);
  void close_row(Nanos end);

  Board& board_;
  Nanos width_;
  std::function<void(const Row&)> sink_;
  Nanos last_ = 0, row_start_ = 0;
  std::vector<double> charge_;
  Nanos asleep_ = 0;
  bool finished_ = false;
};

// --energy FILE.csv
class EnergyCsv {
 public:
  EnergyCsv(Board& board, std::ostream& out, Nanos width);
  void finish(Nanos t) { timeline_.finish(t); }

 private:
  std::ostream& out_;
  EnergyTimeline timeline_;
};

// --report FILE.html: rows kept at a width that doubles whenever they grow
// past a few thousand, so a run of any length makes a page of bounded size.
class EnergyHtml {
 public:
  explicit EnergyHtml(Board& board);
  // Writes the page; returns an error text or empty.
  std::string write(const std::string& path, Nanos t, const std::string& title);

 private:
  void add(const EnergyTimeline::Row& r);

  Board& board_;
  std::vector<EnergyTimeline::Row> rows_;
  std::unique_ptr<EnergyTimeline> timeline_;
};

}  // namespace sim
