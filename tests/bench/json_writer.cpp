// The telemetry document of a default run (GNSS position present,
// accelerometers off) built and printed with the board's JSON writer and with
// nlohmann::json, side by side: time and heap allocations per document.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "cJSON.h"

namespace {

std::uint64_t g_allocations = 0;
std::uint64_t g_bytes = 0;

struct Readings {
  const char* imei = "867530912345678";
  const char* captured = "22-03-2024,12:43:05";
  const char* lat = "1301.123456N";
  const char* lon = "07734.654321E";
  float vbat = 3.7f;
  float bme_t = 24.83f, bme_h = 41.27f, bme_p = 101.325f;
  float mlx_t = 23.91f, mlx_o = 24.02f;
  std::uint16_t tof = 612;
  float ds18b20 = 22.5625f;
  std::uint16_t als = 1830, white = 2911;
};
const Readings kReadings;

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

char* print_with_cjson(const Readings& r) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "Device-ID", r.imei);
  cJSON_AddStringToObject(root, "CapturedTime", r.captured);
  cJSON* p = cJSON_CreateObject();
  cJSON_AddNumberToObject(p, "VBAT", r.vbat);
  cJSON_AddStringToObject(p, "LAT:", r.lat);
  cJSON_AddStringToObject(p, "LONG:", r.lon);
  cJSON_AddNumberToObject(p, "BME-T", r.bme_t);
  cJSON_AddNumberToObject(p, "BME-H", r.bme_h);
  cJSON_AddNumberToObject(p, "BME-P", r.bme_p);
  cJSON_AddNumberToObject(p, "MLX-T", r.mlx_t);
  cJSON_AddNumberToObject(p, "MLX-O", r.mlx_o);
  cJSON_AddNumberToObject(p, "TOF", r.tof);
  cJSON_AddNumberToObject(p, "DS18B20", r.ds18b20);
  cJSON_AddNumberToObject(p, "ALS", r.als);
  cJSON_AddNumberToObject(p, "WHITE", r.white);
  cJSON_AddItemToObject(root, "Parameters", p);
  char* text = cJSON_Print(root);
  cJSON_Delete(root);
  return text;
}

std::string print_with_nlohmann(const Readings& r) {
  nlohmann::ordered_json root;
  root["Device-ID"] = r.imei;
  root["CapturedTime"] = r.captured;
  nlohmann::ordered_json p;
  p["VBAT"] = static_cast<double>(r.vbat);
  p["LAT:"] = r.lat;
  p["LONG:"] = r.lon;
  p["BME-T"] = static_cast<double>(r.bme_t);
  p["BME-H"] = static_cast<double>(r.bme_h);
  p["BME-P"] = static_cast<double>(r.bme_p);
  p["MLX-T"] = static_cast<double>(r.mlx_t);
  p["MLX-O"] = static_cast<double>(r.mlx_o);
  p["TOF"] = r.tof;
  p["DS18B20"] = static_cast<double>(r.ds18b20);
  p["ALS"] = r.als;
  p["WHITE"] = r.white;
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
  cJSON_Allocator saved = global_hooks;
  global_hooks = {counting_allocate, std::free, counting_reallocate};
  std::uint64_t a0 = g_allocations, b0 = g_bytes;
  std::size_t size = 0;
  for (auto _ : state) {
    char* text = print_with_cjson(kReadings);
    benchmark::DoNotOptimize(text);
    size = text ? std::strlen(text) : 0;
    global_hooks.deallocate(text);
  }
  report(state, g_allocations - a0, g_bytes - b0, size);
  global_hooks = saved;
}
BENCHMARK(TelemetryDocument_BoardWriter);

void TelemetryDocument_Nlohmann(benchmark::State& state) {
  std::uint64_t a0 = g_allocations, b0 = g_bytes;
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = print_with_nlohmann(kReadings);
    benchmark::DoNotOptimize(text.data());
    size = text.size();
  }
  report(state, g_allocations - a0, g_bytes - b0, size);
}
BENCHMARK(TelemetryDocument_Nlohmann);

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
