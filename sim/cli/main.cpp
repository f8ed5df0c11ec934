// board-sim: runs the board firmware on the simulated board and shows what a
// person at the bench would see.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

#include "board/board.h"
#include "board/board_view.h"
#include "board/logic_trace.h"
#include "board/telemetry_log.h"
#include "board/watchdog.h"
#include "devices/sdcard/sd_card.h"
#include "image/chip_core.h"
#include "scenario/scenario.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "board-sim: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the board firmware on the simulated board."};
  std::string scenario_path;
  std::string duration_text;
  std::optional<uint64_t> cycles;
  std::optional<uint64_t> seed;
  unsigned watchdog_seconds = 20;
  std::string telemetry_path;
  std::string image_path;
  app.add_option("--scenario", scenario_path,
                 "Scenario file (JSON with comments); default scenarios/default.json, else the built-in default");
  auto* dur = app.add_option("--duration", duration_text, "Virtual time to run: 90s, 15m, 24h");
  app.add_option("--cycles", cycles, "Measurement cycles to run")->excludes(dur);
  app.add_option("--seed", seed, "Seed for the scenario's random choices");
  std::string sd_image;
  app.add_option("--sd-image", sd_image, "SD card image file, created from the scenario when missing");
  app.add_option("--telemetry", telemetry_path, "JSON-lines file of every published message");
  app.add_option("--image", image_path, "Run this linked chip image (firmware.elf) on an emulated Cortex-M0 instead")
      ->check(CLI::ExistingFile);
  std::string trace_path;
  app.add_option("--trace", trace_path,
                 "VCD logic trace (1 ns) of the 1-Wire line, SD card SPI, both UARTs and the LCD bus");
  app.add_option("--watchdog", watchdog_seconds, "Wall-clock seconds without progress before giving up")
      ->check(CLI::PositiveNumber);
  std::string broker_address;
  app.add_option("--broker", broker_address,
                 "HOST:PORT of a real MQTT broker (TLS) for the modem's and the Wi-Fi module's clients, with the "
                 "certificates of the scenario's modem.ufs and wifi.broker.certificates; default the in-process one");
  CLI11_PARSE(app, argc, argv);

  try {
    sim::Scenario sc = !scenario_path.empty()                          ? sim::Scenario::load(scenario_path)
                       : std::ifstream("scenarios/default.json").good() ? sim::Scenario::load("scenarios/default.json")
                                                                        : sim::Scenario::defaults();
    auto set_run = [&sc](const char* key, const nlohmann::json& value) {
      sc = sc.with(nlohmann::json{{"run", {{key, value}}}}.dump());
    };
    if (!duration_text.empty()) {
      sim::parse_duration(duration_text);  // a bad value is reported here, by name
      set_run("duration", duration_text);
      set_run("cycles", nullptr);
    }
    if (cycles) {
      set_run("cycles", *cycles);
      set_run("duration", nullptr);
    }
    if (seed) set_run("seed", *seed);
    if (!broker_address.empty())
      sc = sc.with(nlohmann::json{{"mqtt_bridge", {{"address", broker_address}}}}.dump());
    if (!sd_image.empty()) {
      sc = sc.with(nlohmann::json{{"sdcard", {{"image", sd_image}}}}.dump());
      if (std::FILE* f = std::fopen(sd_image.c_str(), "rb")) {
        std::fclose(f);
      } else if (auto why = sim::make_fat_image(sd_image, sim::sd_card_config(sc).format); !why.empty()) {
        return fail("SD card image: " + why);
      }
    }
    sim::Watchdog::set_patience(watchdog_seconds);

    std::optional<uint64_t> want_cycles = sc.cycles();
    sim::Nanos limit = sc.duration().value_or(want_cycles ? 24 * 3600 * sim::kSec : 60 * sim::kSec);

    sim::Board board(sc);
    // On a terminal a live view of the LCD, LEDs and rails; elsewhere the plain log.
    std::optional<sim::LiveView> live;
    if (isatty(fileno(stdout))) live.emplace(board, stdout);
    board.log().on_entry([&live](const sim::EventLog::Entry& e) {
      if (live) live->entry(e);
      else std::puts(sim::EventLog::format(e).c_str());
    });
    std::ofstream telemetry_file;
    std::optional<sim::TelemetryLog> telemetry;
    if (!telemetry_path.empty()) {
      telemetry_file.open(telemetry_path, std::ios::trunc);
      if (!telemetry_file) return fail("cannot write " + telemetry_path);
      telemetry.emplace(board, telemetry_file);
    }
    // Declared after the board: the trace is written before the board goes.
    std::optional<sim::LogicTrace> trace;
    if (!trace_path.empty()) {
      try {
        trace.emplace(board, trace_path);
      } catch (const std::runtime_error& e) {
        return fail(e.what());
      }
    }
    if (image_path.empty()) board.power_on();
    else board.power_on_image(image_path);

    sim::RunResult r;
    constexpr sim::Nanos kSlice = 100 * sim::kMs;
    for (;;) {
      sim::Nanos next = std::min(board.now() + kSlice, limit);
      r = board.run_until(next);
      if (live) live->refresh();
      if (telemetry) telemetry->poll();
      if (r.reason != sim::StopReason::Limit) break;
      if (want_cycles && board.cycles_started() > *want_cycles) break;
      if (board.now() >= limit) break;
    }
    std::fflush(stdout);
    if (trace)
      if (auto why = trace->finish(); !why.empty()) return fail(why);
    if (r.reason != sim::StopReason::Limit) {
      std::string where = r.where.empty() ? "" : " in " + r.where;
      return fail(std::string(sim::to_string(r.reason)) + " at " + std::to_string(r.time / 1e9) + " s" + where +
                  ": " + r.message);
    }
    if (want_cycles && board.cycles_started() <= *want_cycles)
      return fail("time limit reached after " + std::to_string(board.cycles_started()) + " of " +
                  std::to_string(*want_cycles) + " cycles");
    if (sim::ChipCore* chip = board.chip()) {
      sim::ChipImageStats s = chip->stats();
      char latency[64] = "no interrupt taken";
      if (s.exceptions)
        std::snprintf(latency, sizeof latency, "worst interrupt latency %.1f us (exception %d)", s.worst_latency / 1e3,
                      s.worst_latency_irq + 16);
      std::printf("[%12.6f] SIM   chip image: stack high-water %u bytes, heap %u bytes (%u untouched between them), "
                  "%s, %llu instructions\n",
                  board.now() / 1e9, s.stack_used, s.heap_used, s.stack_reserved - s.stack_used - s.heap_used, latency,
                  static_cast<unsigned long long>(s.instructions));
    }
    std::printf("[%12.6f] SIM   %s\n", board.now() / 1e9, board.sleep_meter().summary().c_str());
    std::printf("[%12.6f] SIM   run complete\n", board.now() / 1e9);
    return 0;
  } catch (const sim::ImageError& e) {
    return fail(std::string("chip image: ") + e.what());
  } catch (const sim::ScenarioError& e) {
    return fail(std::string("bad scenario: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("bad scenario: ") + e.what());
  }
}
