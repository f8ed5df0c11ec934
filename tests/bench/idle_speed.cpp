// How fast the simulated board runs: virtual seconds per wall second, for the
// configured microcontroller idling on its timers (four 1 ms interrupt
// sources) and for the whole firmware running its measurement cycles.
#include <benchmark/benchmark.h>

#include "Board_Functions.h"
#include "board/board.h"

namespace {

// Times `slice` of virtual time on a board that `prepare` has brought to the
// state to measure (untimed), and reports the rate.
template <class Prepare>
void measure(benchmark::State& state, sim::Nanos slice, Prepare prepare) {
  double virtual_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::Board board;
    prepare(board);
    state.ResumeTiming();
    auto r = board.run_for(slice);
    if (r.reason != sim::StopReason::Limit) state.SkipWithError(r.message.c_str());
    virtual_seconds += static_cast<double>(slice) / sim::kSec;
  }
  state.counters["virtual_s_per_s"] = benchmark::Counter(virtual_seconds, benchmark::Counter::kIsRate);
}

void IdleOnTimers(benchmark::State& state) {
  measure(state, 10 * sim::kSec, [](sim::Board& board) {
    board.call(main_function);
    board.mcu().start([] {
      for (;;) hal_wait_hint();
    });
  });
}
BENCHMARK(IdleOnTimers)->Unit(benchmark::kMillisecond)->UseRealTime();

void MeasurementCycles(benchmark::State& state) {
  measure(state, 20 * sim::kSec, [](sim::Board& board) {
    board.power_on();
    board.run_for(35 * sim::kSec);  // past the start-up and the modem's session
  });
}
BENCHMARK(MeasurementCycles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
