// board-sim: runs the board firmware on the simulated board and shows what a
// person at the bench would see.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "board/board.h"
#include "board/board_view.h"
#include "board/logic_trace.h"
#include "board/output_file.h"
#include "board/run_session.h"
#include "board/telemetry_log.h"
#include "board/uart_log.h"
#include "board/watchdog.h"
#include "devices/sdcard/fat_image.h"
#include "devices/sdcard/sd_card.h"
#include "energy/energy_report.h"
#include "image/chip_core.h"
#include "image/gdb_stub.h"
#include "scenario/scenario.h"

namespace {

// Bad input: the command line, the scenario, the card or chip image.
int fail(const std::string& why) {
  std::fprintf(stderr, "board-sim: %s\n", why.c_str());
  return 2;
}

// Option values are checked whole: "-1", "1e3", "0x10" or "12abc" are
// refused rather than wrapped, rounded or cut short.
CLI::Validator whole_number(uint64_t least, uint64_t most, const char* what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        std::string range = "a whole number" + std::string(*what ? " of " : "") + what + " from " +
                            std::to_string(least) + " to " + std::to_string(most) + ", not '" + text + "'";
        if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
          return "must be " + range;
        uint64_t v = 0;
        for (char c : text) {
          if (v > (UINT64_MAX - (c - '0')) / 10) return "must be " + range;
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return v < least || v > most ? "must be " + range : std::string();
      },
      "N");
}

const CLI::Validator kDuration(
    [](std::string& text) -> std::string {
      try {
        if (sim::parse_duration(text) > 0) return {};
      } catch (const sim::ScenarioError&) {
      }
      return "must be a duration above zero with a unit, as 90s, 15m, 24h, not '" + text + "'";
    },
    "TIME");

// A pace in virtual seconds per wall second: a finite number, at least
// 0.001 (a slower pace waits days for each slice).
const CLI::Validator kPace(
    [](std::string& text) -> std::string {
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      if (!text.empty() && *end == '\0' && std::isfinite(v) && v >= 0.001) return {};
      return "must be a number of virtual seconds per wall second, at least 0.001, not '" + text + "'";
    },
    "RATIO");

// CLI11's own messages can span lines; the first says what is wrong.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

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
  bool print_scenario = false;
  app.add_option("--scenario", scenario_path,
                 "Scenario file (JSON with comments, fields in scenarios/scenario.schema.json); default: the built-in "
                 "copy of scenarios/default.json");
  app.add_flag("--print-scenario", print_scenario, "Print the scenario as it would run (after the options) and exit");
  auto* dur = app.add_option("--duration", duration_text, "Virtual time to run: 90s, 15m, 24h")->check(kDuration);
  app.add_option("--cycles", cycles, "Measurement cycles to run")
      ->excludes(dur)
      ->check(whole_number(1, 1000000000, "cycles"));
  app.add_option("--seed", seed, "Seed for the scenario's random choices")
      ->check(whole_number(0, INT64_MAX, ""));
  std::string sd_image;
  app.add_option("--sd-image", sd_image, "SD card image file, created from the scenario when missing");
  auto* telemetry_opt = app.add_option("--telemetry", telemetry_path, "JSON-lines file of every published message");
  bool telemetry_wall = false;
  app.add_flag("--telemetry-wall-clock", telemetry_wall,
               "Add to each --telemetry line `wall`: the Unix time the message went to the --broker (0 without one)")
      ->needs(telemetry_opt);
  auto* image_opt = app.add_option("--image", image_path, "Run this linked chip image (firmware.elf) on an emulated Cortex-M0 instead")
      ->check(CLI::ExistingFile);
  bool no_pass_over = false;
  app.add_flag("--no-pass-over", no_pass_over, "With --image: run idle loops iteration by iteration (same outputs)")
      ->needs(image_opt);
  std::optional<uint16_t> gdb_port;
  app.add_option("--gdb", gdb_port, "With --image: halt at reset and serve GDB on 127.0.0.1:PORT")
      ->check(whole_number(1, 65535, "port"))
      ->needs(image_opt);
  std::string trace_path;
  app.add_option("--trace", trace_path,
                 "VCD logic trace (1 ns) of the 1-Wire line, SD card SPI, both UARTs and the LCD bus");
  std::string energy_path, energy_resolution = "1s", report_path;
  bool until_empty = false;
  app.add_option("--energy", energy_path,
                 "CSV timeline of the supply current of every part (mA, mean per interval), the battery's volts and "
                 "the share asleep");
  app.add_option("--energy-resolution", energy_resolution, "Interval of the --energy timeline (at least 1ms)")
      ->check(kDuration)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return sim::parse_duration(text) < sim::kMs ? "must be at least 1ms, not '" + text + "'" : std::string();
          },
          "TIME"))
      ->capture_default_str();
  app.add_option("--report", report_path,
                 "Self-contained HTML page of the run's energy: current by part, battery voltage, time asleep");
  auto* until = app.add_flag("--until-battery-empty", until_empty,
                             "Run until the modelled battery (battery.model) browns the board out, at most 366 days");
  until->excludes(dur);
  app.add_option("--watchdog", watchdog_seconds, "Wall-clock seconds without progress before giving up")
      ->check(whole_number(1, 86400, "seconds"));
  // What the run reports and when it counts as failed.
  sim::RunOptions run;
  std::string uart_log_path, events_path, quiet_sources = "LED";
  app.add_option("--uart-log", uart_log_path,
                 "Timestamped transcript of both serial links (modem, Wi-Fi), secrets redacted");
  app.add_option("--events", events_path, "The log as JSON lines: t, source, text and kind");
  app.add_option("--expect", run.expect, "Exit 1 unless this text shows on the LCD or in a log line (repeatable)");
  app.add_option("--fail-on", run.fail_on, "Stop and exit 1 when this text shows (repeatable)");
  app.add_flag("--strict", run.strict, "Exit 1 when a device model recorded a violation");
  app.add_option("--quiet-sources", quiet_sources, "Log sources not printed, comma-separated (none: all)")
      ->capture_default_str();
  app.add_option("--realtime", run.realtime, "Pace the run: virtual seconds per wall second (default 1)")
      ->expected(0, 1)
      ->default_str("1")
      ->check(kPace);
  bool portal = false;
  app.add_flag("--portal", portal,
               "Bridge the Wi-Fi module's credential portal to a free port on 127.0.0.1, named in the log, so a "
               "browser reaches it (the run keeps to real time while the module's access point is up)");
  std::string broker_address;
  app.add_option("--broker", broker_address,
                 "HOST:PORT of a real MQTT broker (TLS) for the modem's and the Wi-Fi module's clients, with the "
                 "certificates of the scenario's modem.ufs and wifi.broker.certificates; default the in-process one");
  app.footer(
      "Exit codes:\n"
      "  0    the run completed and every expectation was met\n"
      "  1    an expectation failed\n"
      "  2    bad input (command line, scenario, SD card image, chip image), or an output or the card\n"
      "       image could not be written (the outputs are incomplete); one line on stderr\n"
      "  3    the run stopped abnormally (firmware fault, lock-up, watchdog, cycles not reached in time)\n"
      "  130  stopped by SIGINT or SIGTERM");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(first_line(e.what()));
  }
  run.quiet_sources = sim::parse_sources(quiet_sources);

  try {
    // The built-in copy unless a file is named, so a run does not depend on
    // the directory it starts in.
    sim::Scenario sc = !scenario_path.empty() ? sim::Scenario::load(scenario_path) : sim::Scenario::defaults();
    auto set_run = [&sc](const char* key, const nlohmann::json& value) {
      sc = sc.with(nlohmann::json{{"run", {{key, value}}}}.dump());
    };
    if (!duration_text.empty()) {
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
    if (portal) {
      sc = sc.with(R"({"wifi": {"portal": {"bridge": true}}})");
      // A person or a browser test waits on the log for the address.
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    if (until_empty) {
      if (cycles) return fail("--until-battery-empty runs until the brown-out: no --cycles with it");
      set_run("duration", "8784h");
      set_run("cycles", nullptr);
    }
    if (!sd_image.empty()) sc = sc.with(nlohmann::json{{"sdcard", {{"image", sd_image}}}}.dump());
    if (print_scenario) {
      std::printf("%s\n", sc.doc().dump(2).c_str());
      return 0;
    }
    // No output may write over an input or share a file with another.
    const auto card = sim::sd_card_config(sc);
    if (auto clash = sim::overlapping_files({{"the standard output", "/dev/stdout"},
                                             {"--telemetry", telemetry_path},
                                             {"--events", events_path},
                                             {"--uart-log", uart_log_path},
                                             {"--trace", trace_path},
                                             {"--energy", energy_path},
                                             {"--report", report_path}},
                                            {{"--scenario", scenario_path},
                                             {sd_image.empty() ? "sdcard.image" : "--sd-image", card.image},
                                             {"--image", image_path}});
        !clash.empty())
      return fail(clash);
    // A card image the user named is made when missing and otherwise must
    // hold a FAT volume: a wrong file is refused here, never reformatted.
    if (!card.image.empty())
      if (auto why = sim::prepare_card_image(card.image, card.format); !why.empty())
        return fail("SD card image: " + why);
    sim::Watchdog::set_patience(watchdog_seconds);

    std::optional<uint64_t> want_cycles = sc.cycles();
    sim::Nanos limit = sc.duration().value_or(want_cycles ? 24 * 3600 * sim::kSec : 60 * sim::kSec);

    sim::Board board(sc);
    if (until_empty && !board.energy().battery())
      return fail("--until-battery-empty needs a modelled battery (the scenario's battery.model)");
    const std::set<std::string> known_sources = board.log_sources();
    for (const auto& source : run.quiet_sources)
      if (!known_sources.count(source)) {
        std::string names;
        for (const auto& k : known_sources) names += (names.empty() ? "" : ",") + k;
        return fail("--quiet-sources: no log source '" + source + "' (known: " + names + ")");
      }
    // On a terminal a live view of the LCD, LEDs and rails; elsewhere the plain log.
    std::optional<sim::LiveView> live;
    if (isatty(fileno(stdout))) live.emplace(board, stdout);
    run.progress = !live && isatty(fileno(stderr));
    sim::RunSession session(board, run);
    // The output files; the first write error of any (or of the card image)
    // ends the run: its outputs are incomplete.
    std::vector<std::pair<std::string, std::unique_ptr<sim::OutputFile>>> outputs;
    auto open_output = [&outputs](const std::string& option, const std::string& path) -> std::ostream* {
      if (path.empty()) return nullptr;
      outputs.emplace_back(option + " " + path, std::make_unique<sim::OutputFile>(path));
      return &outputs.back().second->stream();
    };
    std::string stdout_error;
    const sim::SdCard* sd = board.device<sim::SdCard>();
    auto write_error = [&](bool flush) -> std::string {
      if (sd && !sd->image_error().empty())
        return "cannot write the SD card image " + sd->image_error();
      for (auto& [name, file] : outputs) {
        if (flush) file->flush();
        if (auto why = file->error(); !why.empty()) return "cannot write " + name + ": " + why;
      }
      errno = 0;
      if (stdout_error.empty() && (std::fflush(stdout) != 0 || std::ferror(stdout)))
        stdout_error = errno ? std::strerror(errno) : "write failed";
      return stdout_error.empty() ? "" : "cannot write the standard output: " + stdout_error;
    };
    std::ostream *events_file = nullptr, *telemetry_file = nullptr, *uart_file = nullptr, *energy_file = nullptr;
    try {
      events_file = open_output("--events", events_path);
      telemetry_file = open_output("--telemetry", telemetry_path);
      uart_file = open_output("--uart-log", uart_log_path);
      energy_file = open_output("--energy", energy_path);
    } catch (const std::runtime_error& e) {
      return fail(e.what());
    }
    // Entries are streamed to the outputs and the session; a long run keeps none.
    board.log().keep_entries(false);
    board.log().on_entry([&](const sim::EventLog::Entry& e) {
      if (events_file) *events_file << sim::EventLog::json(e) << '\n';
      if (!session.entry(e)) return;
      if (live) live->entry(e);
      else std::puts(sim::EventLog::format(e).c_str());
    });
    board.log().add(0, "SIM", "scenario " + sc.origin() + ", seed " + std::to_string(sc.seed()));
    std::optional<sim::TelemetryLog> telemetry;
    if (telemetry_file) telemetry.emplace(board, *telemetry_file, telemetry_wall);
    // Declared after the board: the trace is written before the board goes.
    std::optional<sim::LogicTrace> trace;
    if (!trace_path.empty()) {
      try {
        trace.emplace(board, trace_path);
      } catch (const std::runtime_error& e) {
        return fail(e.what());
      }
    }
    // After the trace: both observe the serial lines.
    std::optional<sim::UartLog> uart_log;
    if (uart_file) {
      uart_log.emplace(*uart_file);
      uart_log->tap(board.mcu().usart1, board.mcu().sched, "MODEM");
      uart_log->tap(board.mcu().usart2, board.mcu().sched, "WIFI");
    }
    std::optional<sim::EnergyCsv> energy_csv;
    if (energy_file) energy_csv.emplace(board, *energy_file, sim::parse_duration(energy_resolution));
    std::optional<sim::EnergyHtml> report;
    if (!report_path.empty()) {
      if (std::ofstream probe(report_path, std::ios::app); !probe) return fail("cannot write " + report_path);
      report.emplace(board);
    }
    sim::install_stop_signals();
    if (image_path.empty()) board.power_on();
    else board.power_on_image(image_path);
    if (no_pass_over) board.chip()->set_pass_over(false);
    std::optional<sim::GdbStub> gdb;
    if (gdb_port) gdb.emplace(board, *gdb_port);

    sim::RunResult r;
    std::string incomplete;
    constexpr sim::Nanos kSlice = 100 * sim::kMs;
    board.mcu().locate_limit_stops = false;  // only an abnormal stop is reported with its place
    for (;;) {
      if (gdb && !gdb->serve()) break;  // the debugger has gone or killed the run
      sim::Nanos next = std::min(board.now() + kSlice, limit);
      r = board.run_until(next);
      if (live) live->refresh();
      if (telemetry) telemetry->poll();
      session.after_slice();
      // The log reaches a pipe or file as the run goes.
      if (incomplete = write_error(false); !incomplete.empty()) break;
      if (r.reason != sim::StopReason::Limit) break;
      if (session.should_stop()) break;
      if (want_cycles && board.cycles_started() > *want_cycles) break;
      if (board.now() >= limit) break;
      if (board.browned_out()) break;
    }
    if (live) live->finish();
    if (uart_log) uart_log->flush();
    if (energy_csv) energy_csv->finish(board.now());
    if (report)
      if (auto why = report->write(report_path, board.now(), sc.origin()); !why.empty()) return fail(why);
    if (trace)
      if (auto why = trace->finish(); !why.empty()) return fail(why);
    if (incomplete.empty()) incomplete = write_error(true);
    std::string abnormal;
    if (!incomplete.empty()) {
      abnormal = incomplete;
    } else if (r.reason != sim::StopReason::Limit) {
      std::string where = r.where.empty() ? "" : " in " + r.where;
      abnormal = std::string(sim::to_string(r.reason)) + " at " + std::to_string(r.time / 1e9) + " s" + where +
                 ": " + r.message;
    } else if (until_empty && !board.browned_out() && !session.should_stop()) {
      abnormal = "the battery was not empty after the longest run (366 days)";
    } else if (want_cycles && board.cycles_started() <= *want_cycles && !session.should_stop()) {
      abnormal = "time limit reached after " + std::to_string(board.cycles_started()) + " of " +
                 std::to_string(*want_cycles) + " cycles";
    }
    if (!abnormal.empty()) std::fprintf(stderr, "board-sim: %s\n", abnormal.c_str());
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
    int code = session.finish(abnormal, stdout);
    // The summary, and the lines it added, must reach their files too.
    if (incomplete.empty()) {
      incomplete = write_error(true);
      if (!incomplete.empty()) std::fprintf(stderr, "board-sim: %s\n", incomplete.c_str());
    }
    code = incomplete.empty() || code == sim::kExitStopped ? code : sim::kExitBadInput;
    if (gdb) gdb->finish(code);
    return code;
  } catch (const sim::ImageError& e) {
    return fail(std::string("chip image: ") + e.what());
  } catch (const sim::ScenarioError& e) {
    return fail(std::string("bad scenario: ") + e.what());
  } catch (const nlohmann::json::exception& e) {
    // A model reading a value the schema let through; the library's
    // "[json.exception...]" prefix means nothing to the reader.
    std::string what = e.what();
    return fail("bad scenario: " + (what.find("] ") != std::string::npos ? what.substr(what.find("] ") + 2) : what));
  }
}
