// How fast the simulated board runs: virtual seconds per wall second, for the
// configured microcontroller idling on its timers (four 1 ms interrupt
// sources) and for the whole firmware running its measurement cycles.
#include <benchmark/benchmark.h>

#include "Board_Functions.h"
#include "board/board.h"

namespace {

void report(benchmark::State& state, double virtual_seconds) {
  state.counters["virtual_s_per_s"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
}

void IdleOnTimers(benchmark::State& state) {
  const sim::Nanos slice = 10 * sim::kSec;
  double virtual_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Board board;
    board.call(main_function);
    board.mcu().start([] {
      for (;;) hal_wait_hint();
    });
    state.ResumeTiming();
    auto r = board.run_for(slice);
    if (r.reason != sim::StopReason::Limit) state.SkipWithError(r.message.c_str());
    virtual_seconds += static_cast<double>(slice) / sim::kSec;
  }
  report(state, virtual_seconds);
}
BENCHMARK(IdleOnTimers)->Unit(benchmark::kMillisecond)->UseRealTime();

void MeasurementCycles(benchmark::State& state) {
  const sim::Nanos slice = 20 * sim::kSec;
  double virtual_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Board board;
    board.power_on();
    board.run_for(35 * sim::kSec);  // past the start-up and the modem's session
    state.ResumeTiming();
    auto r = board.run_for(slice);
    if (r.reason != sim::StopReason::Limit) state.SkipWithError(r.message.c_str());
    virtual_seconds += static_cast<double>(slice) / sim::kSec;
  }
  report(state, virtual_seconds);
}
BENCHMARK(MeasurementCycles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
