// How fast the simulated board runs: virtual seconds per wall second with the
// firmware started and idling on its timers (four 1 ms interrupt sources).
#include <benchmark/benchmark.h>

#include "board/board.h"

namespace {

void FirmwareIdle(benchmark::State& state) {
  const sim::Nanos slice = 10 * sim::kSec;
  double virtual_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Board board;
    board.power_on();
    board.run_for(5 * sim::kSec);  // past the start-up
    state.ResumeTiming();
    auto r = board.run_for(slice);
    if (r.reason != sim::StopReason::Limit) state.SkipWithError(r.message.c_str());
    virtual_seconds += static_cast<double>(slice) / sim::kSec;
  }
  state.counters["virtual_s_per_s"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(FirmwareIdle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
