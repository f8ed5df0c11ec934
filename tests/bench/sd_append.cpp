// Cost of one log append on a fresh FAT32 card: sectors written and read per
// record over 1,000 records, and virtual time per append.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Board_Functions.h"
#include "board/board.h"
#include "devices/sdcard/fat_image.h"
#include "devices/sdcard/sd_card.h"
#include "variables.h"

static void BM_SdAppend1000(benchmark::State& state) {
  constexpr int kRecords = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (std::filesystem::temp_directory_path() / "sdbench-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    std::string img = dir + "/card.img";
    sim::make_fat_image(img, sim::FatImageFormat{});
    state.ResumeTiming();
    sim::Board board(sim::Scenario::defaults().with(nlohmann::json{{"sdcard", {{"image", img}}}}.dump()));
    auto* sd = board.device<sim::SdCard>();
    uint64_t w0 = 0, r0 = 0;
    sim::Nanos t0 = 0, t1 = 0;
    board.call([&] {
      main_function();
      mount_SD_card();
      UpdateSDcard();  // creates the file with its header
      w0 = sd->blocks_written();
      r0 = sd->blocks_read();
      t0 = board.now();
      for (int i = 0; i < kRecords; ++i) {
        SensorBME.Temperature = static_cast<float>(i);
        UpdateSDcard();
        ReadSDCard(static_cast<uint16_t>(i));
      }
      t1 = board.now();
    }, 3600 * sim::kSec);
    state.counters["sectors_written_per_record"] = double(sd->blocks_written() - w0) / kRecords;
    state.counters["sectors_read_per_record"] = double(sd->blocks_read() - r0) / kRecords;
    state.counters["virtual_ms_per_record"] = double(t1 - t0) / sim::kMs / kRecords;
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_SdAppend1000)->Unit(benchmark::kMillisecond)->Iterations(1);
