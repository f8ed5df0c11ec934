// The VCD writer: changes dated out of order come out in time order, a
// change to the value a signal has writes nothing, and a signal that never
// changes is not declared.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board/vcd_writer.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(VcdWriter, WritesChangesInTimeOrderAndOnlyWhatChanged) {
  std::string path = (std::filesystem::temp_directory_path() / "vcd_writer_test.vcd").string();
  sim::Nanos now = 0;
  {
    sim::VcdWriter w(path, [&now] { return now; });
    int a = w.signal("line_a", true);
    int idle = w.signal("never_moves", false);
    int b = w.signal("line_b", false);
    now = 5000;
    w.change(a, 3000, false);
    w.change(b, 1000, true);  // known late, dated earlier
    w.change(a, 3000, false);  // no change
    w.change(idle, 2000, false);
    w.change(b, 0, true);      // at the start: the initial level
    w.change(a, 4000, true);
    EXPECT_EQ(w.finish(), "");
    w.change(a, 6000, false);  // after the end: ignored
  }
  std::string text = slurp(path);
  EXPECT_EQ(text,
            "$version board-sim $end\n$timescale 1ns $end\n$scope module board $end\n"
            "$var wire 1 ! line_a $end\n"
            "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n$end\n"
            "#3000\n0!\n#4000\n1!\n#5000\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".body"));
  std::filesystem::remove(path);
}

TEST(VcdWriter, UnwritablePathIsRefused) {
  EXPECT_THROW(sim::VcdWriter("/nonexistent-dir/x.vcd", [] { return sim::Nanos{0}; }), std::runtime_error);
}

}  // namespace
