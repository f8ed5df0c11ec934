// The telemetry document of a default run (GNSS position present,
// accelerometers off) built and printed by the firmware with the board's JSON
// writer, and the same members built and printed with nlohmann::json, side by
// side: time and heap allocations per document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "board/board.h"
#include "cJSON.h"
#include "image/chip_core.h"
#include "image/elf_file.h"
#include "eg21_functions.h"
#include "eg21_publish.h"
#include "variables.h"

namespace {

std::uint64_t g_allocations = 0;
std::uint64_t g_bytes = 0;

// The records as a default run leaves them: position present,
// accelerometers off.
void set_default_records() {
  memcpy(eg21.IMEI_Number, "866834041644845", 15);
  strcpy(rtc_date, "05-11-2024");
  strcpy(rtc_time, "09:16:06");
  eg21.GPS_Start_Status = 1;
  memcpy(eg21.Latitude_array, "5207.4070N\0\0\0\0\0", 15);
  memcpy(eg21.Longitude_array, "01332.5926E\0\0\0\0", 15);
  rtc.Battery_voltage = 3.7f;
  SensorBME.Temperature = 24.83f, SensorBME.Humidity = 41.27f, SensorBME.Pressure = 101.325f;
  SensorMLX.Object = 23.91f, SensorMLX.Ambient = 24.02f;
  tof.distance_value = 612;
  SensorDS18b20.Temperature = 22.5625f;
  SensorALS.als = 1830, SensorALS.white = 2911;
}

// Counts what the writer asks of its allocator.
void* counting_allocate(std::size_t n) {
  ++g_allocations;
  g_bytes += n;
  return std::malloc(n);
}
void* counting_reallocate(void* p, std::size_t n) {
  ++g_allocations;
  g_bytes += n;
  return std::realloc(p, n);
}

char* print_with_cjson() {
  cJSON* root = Create_Telemetry_Document();
  char* text = root ? cJSON_Print(root) : nullptr;
  cJSON_Delete(root);
  return text;
}

std::string field(const uint8_t* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// The same members from the same records.
std::string print_with_nlohmann() {
  nlohmann::ordered_json root;
  root["Device-ID"] = field(eg21.IMEI_Number, sizeof eg21.IMEI_Number);
  root["CapturedTime"] = std::string(rtc_date) + "," + rtc_time;
  nlohmann::ordered_json p;
  p["VBAT"] = static_cast<double>(rtc.Battery_voltage);
  p["LAT:"] = field(eg21.Latitude_array, sizeof eg21.Latitude_array);
  p["LONG:"] = field(eg21.Longitude_array, sizeof eg21.Longitude_array);
  p["BME-T"] = static_cast<double>(SensorBME.Temperature);
  p["BME-H"] = static_cast<double>(SensorBME.Humidity);
  p["BME-P"] = static_cast<double>(SensorBME.Pressure);
  p["MLX-T"] = static_cast<double>(SensorMLX.Object);
  p["MLX-O"] = static_cast<double>(SensorMLX.Ambient);
  p["TOF"] = static_cast<double>(tof.distance_value);
  p["DS18B20"] = static_cast<double>(SensorDS18b20.Temperature);
  p["ALS"] = static_cast<double>(SensorALS.als);
  p["WHITE"] = static_cast<double>(SensorALS.white);
  root["Parameters"] = std::move(p);
  return root.dump(1, '\t');
}

void report(benchmark::State& state, std::uint64_t allocations, std::uint64_t bytes, std::size_t text_size) {
  using benchmark::Counter;
  state.counters["allocs"] = Counter(static_cast<double>(allocations), Counter::kAvgIterations);
  state.counters["alloc_bytes"] = Counter(static_cast<double>(bytes), Counter::kAvgIterations);
  state.counters["text_bytes"] = static_cast<double>(text_size);
}

void TelemetryDocument_BoardWriter(benchmark::State& state) {
  set_default_records();
  cJSON_Allocator saved = global_hooks;
  global_hooks = {counting_allocate, std::free, counting_reallocate};
  std::uint64_t a0 = g_allocations, b0 = g_bytes;
  std::size_t size = 0;
  for (auto _ : state) {
    char* text = print_with_cjson();
    benchmark::DoNotOptimize(text);
    size = text ? std::strlen(text) : 0;
    global_hooks.deallocate(text);
  }
  report(state, g_allocations - a0, g_bytes - b0, size);
  global_hooks = saved;
}
BENCHMARK(TelemetryDocument_BoardWriter);

void TelemetryDocument_Nlohmann(benchmark::State& state) {
  set_default_records();
  std::uint64_t a0 = g_allocations, b0 = g_bytes;
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = print_with_nlohmann();
    benchmark::DoNotOptimize(text.data());
    size = text.size();
  }
  report(state, g_allocations - a0, g_bytes - b0, size);
}
BENCHMARK(TelemetryDocument_Nlohmann);

// The same members printed by the writer on the emulated chip: core cycles
// per document as the emulator counts them (its instruction-based cycle
// model), and the microseconds they take at 48 MHz.
void TelemetryDocument_ChipImage(benchmark::State& state) {
  std::uint32_t cycles = 0, documents = 0, failures = 0, text = 0;
  for (auto _ : state) {
    sim::Board board;
    board.power_on_image(JSON_DOCUMENT_IMAGE);
    sim::ElfFile elf = sim::ElfFile::load(JSON_DOCUMENT_IMAGE);
    sim::RunResult r = board.run_until(2 * sim::kSec);
    if (r.reason != sim::StopReason::Limit) {
      state.SkipWithError(("the chip program stopped: " + r.message).c_str());
      return;
    }
    auto word = [&](const char* name) { return board.chip()->read_word(elf.symbol(name).value()); };
    cycles = word("json_cycles_per_document");
    documents = word("json_documents");
    failures = word("json_failures");
    text = word("json_text_bytes");
  }
  if (documents == 0 || failures != 0) state.SkipWithError("the chip program printed no document");
  state.counters["chip_cycles"] = cycles;
  state.counters["chip_us_at_48MHz"] = cycles / 48.0;
  state.counters["text_bytes"] = text;
}
BENCHMARK(TelemetryDocument_ChipImage)->Iterations(1);

}  // namespace

// Every C++ allocation of this program is counted; only the measured loops
// run between the readings of the counters.
void* operator new(std::size_t n) {
  ++g_allocations;
  g_bytes += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
