// Days of the default world with mains outages and presses of the user key
// at random (seeded): the JSON writer's heap returns to its level after every
// publish and its peak stays within the recorded figure, the card holds one
// record per measurement cycle and fsck.fat finds it clean, and no model
// records a violation.
//
// SOAK_DAYS sets the virtual days (default 1, about half a CPU minute);
// SOAK_SEED the seed. The full soak (past ctest's time-out of 600 s):
// SOAK_DAYS=30 build/host/tests/soak_tests
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "board/board.h"
#include "board/led_pins.h"
#include "cJSON.h"
#include "devices/modem/eg21_modem.h"
#include "unit/json/counting_hooks.h"

namespace {

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtod(v, nullptr) : fallback;
}

// Runs a command, returning its exit status and what it printed.
int run_command(const std::string& cmd, std::string* out) {
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
  return pclose(p);
}

TEST(Soak, DaysOfRandomOutagesAndKeyPresses) {
  const double days = env_number("SOAK_DAYS", 1);
  const auto seed = static_cast<uint64_t>(env_number("SOAK_SEED", 1));
  ASSERT_GT(days, 0);
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("board-soak-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  std::string image = (dir / "card.img").string();

  nlohmann::json patch = {
      {"run", {{"seed", seed}}},
      {"supply",
       {{"random_mains_outages", {{"mean_interval", "6h"}, {"shortest", "1m"}, {"longest", "3h"}}},
        {"random_key_presses", {{"mean_interval", "4h"}, {"for", "300ms"}}}}},
      {"sdcard", {{"image", image}}},
  };
  const sim::Nanos end = static_cast<sim::Nanos>(days * 86400.0) * sim::kSec;
  uint64_t cycles = 0, publishes = 0, outages = 0, presses = 0, violations = 0;
  size_t baseline = 0;
  std::vector<std::string> heap_faults;
  {
    sim::Board board(sim::Scenario::defaults().with(patch.dump()));
    board.log().keep_entries(false);
    std::string first_violation;
    board.log().on_entry([&](const sim::EventLog::Entry& e) {
      if (e.kind == "violation" && violations++ == 0) first_violation = e.text;
      if (e.source == "MAINS" && e.text == "lost") ++outages;
      if (e.source == "KEY" && e.text.find("pressed") != std::string::npos) ++presses;
    });
    // Installed after the board is built, on top of the board's own heap,
    // which it forwards to.
    json_test::CountingHooks heap;
    auto* broker = board.device<sim::Eg21Modem>()->in_process_broker();
    ASSERT_NE(broker, nullptr);
    // Each cycle begins after the one before has published and released
    // its document: the writer must hold what it held at the first.
    uint64_t seen_cycles = 0;
    auto sample = [&] {
      if (board.cycles_started() == seen_cycles) return;
      seen_cycles = board.cycles_started();
      if (seen_cycles == 1) baseline = heap.bytes_held();
      else if (heap.bytes_held() != baseline && heap_faults.size() < 5)
        heap_faults.push_back("cycle " + std::to_string(seen_cycles) + " began with " +
                              std::to_string(heap.bytes_held()) + " bytes in " + std::to_string(heap.blocks_held()) +
                              " blocks held, not " + std::to_string(baseline));
    };
    board.mcu().gpioc.watch(1u << sim::kRedLedPin, [&](int, bool) { sample(); });
    board.power_on();
    for (sim::Nanos t = 0; t < end;) {
      t = std::min(end, t + 3600 * sim::kSec);
      auto r = board.run_until(t);
      ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message << " in " << r.where;
      if (t % (86400 * sim::kSec) == 0) {
        std::printf("soak: day %llu done, %llu cycles\n", static_cast<unsigned long long>(t / (86400 * sim::kSec)),
                    static_cast<unsigned long long>(board.cycles_started()));
        std::fflush(stdout);
      }
    }
    // On to the start of the next cycle, so that every cycle counted has
    // finished its record.
    const uint64_t begun = board.cycles_started();
    for (int i = 0; i < 24 * 60 && board.cycles_started() == begun; ++i) {
      auto r = board.run_for(60 * sim::kSec);
      ASSERT_EQ(r.reason, sim::StopReason::Limit) << r.message << " in " << r.where;
    }
    ASSERT_GT(board.cycles_started(), begun) << "no cycle began within a day after the end";
    cycles = board.cycles_started() - 1;
    publishes = broker->count();
    EXPECT_EQ(violations, 0u) << "first: " << first_violation;
    EXPECT_GT(heap.requests(), publishes) << "the publishes did not use the writer";
    EXPECT_LE(heap.chip_peak(), static_cast<size_t>(FIRMWARE_HEAP_PEAK_BYTES));
    std::printf("soak: %g days, seed %llu: %llu cycles, %llu documents published, %llu outages, %llu key presses, "
                "writer heap %zu bytes between cycles, peak %zu bytes at the chip's sizes\n",
                days, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(cycles),
                static_cast<unsigned long long>(publishes), static_cast<unsigned long long>(outages),
                static_cast<unsigned long long>(presses), baseline, heap.chip_peak());
  }  // the board closes the card image
  for (const auto& f : heap_faults) ADD_FAILURE() << f;
  if (days >= 1) {  // an outage every 6 h and a press every 4 h on average
    EXPECT_GT(outages, 0u);
    EXPECT_GT(presses, 0u);
  }
  EXPECT_GT(publishes, 0u);

  std::string fsck;
  int status = run_command("PATH=\"$PATH:/usr/sbin:/sbin\" fsck.fat -n '" + image + "' 2>&1", &fsck);
  EXPECT_EQ(status, 0) << fsck;
  std::string csv;
  status = run_command("MTOOLS_SKIP_CHECK=1 mtype -i '" + image + "' ::TData.csv", &csv);
  ASSERT_EQ(status, 0) << "no TData.csv on the card";
  uint64_t lines = std::count(csv.begin(), csv.end(), '\n');
  ASSERT_GT(lines, 0u);
  EXPECT_EQ(lines - 1, cycles) << "records on the card (after the header) against measurement cycles";
}

}  // namespace
