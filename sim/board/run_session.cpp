#include "board/run_session.h"

#include <cctype>
#include <csignal>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "board/board.h"
#include "devices/lcd/hd44780.h"
#include "devices/modem/eg21_modem.h"
#include "devices/sdcard/sd_card.h"
#include "devices/wifi/esp_at_module.h"
#include "energy/energy_report.h"

namespace sim {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

std::string clock_text(Nanos t) {
  auto ms = static_cast<unsigned long long>(t / kMs);
  char s[40];
  std::snprintf(s, sizeof s, "%llu:%02llu:%02llu.%01llu", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms / 100 % 10);
  return s;
}

uint64_t documents_published(Board& board) {
  uint64_t n = 0;
  auto* modem = board.device<Eg21Modem>();
  auto* wifi = board.device<EspAtModule>();
  if (modem && modem->in_process_broker()) n += modem->in_process_broker()->count();
  // Without a modem the Wi-Fi module has a broker of its own.
  if (wifi && wifi->in_process_broker() && !(modem && modem->in_process_broker()))
    n += wifi->in_process_broker()->count();
  return n;
}

// The firmware's log on the card.
constexpr const char* kCardLog = "TData.csv";

// The output of an mtools command on the card's open image (a temporary one
// has no name left), or nullopt when it failed; 127: mtools missing.
std::optional<std::string> mtools(int fd, const std::string& command, const std::string& args, int* status_out) {
  std::string cmd = "MTOOLS_SKIP_CHECK=1 " + command + " -i /dev/fd/" + std::to_string(fd) + " " + args + " 2>/dev/null";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  *status_out = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *status_out == 0 ? std::optional<std::string>(out) : std::nullopt;
}

// What keeps the firmware from writing its log on the card as it stands:
// "a directory", "read-only", or empty.
std::string card_log_obstacle(int fd) {
  int status = 0;
  std::string lower = kCardLog;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One name a line, a directory's with a '/' after it; FAT names match
  // whatever their case.
  if (auto names = mtools(fd, "mdir", "-b ::", &status)) {
    std::istringstream lines(*names);
    for (std::string line; std::getline(lines, line);) {
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line == "::/" + lower + "/") return "a directory";
    }
  }
  // "  A    R     ::/TData.csv": the attributes before the name.
  if (auto attrs = mtools(fd, "mattrib", std::string("::") + kCardLog, &status)) {
    std::string flags = attrs->substr(0, attrs->find("::"));
    if (flags.find('R') != std::string::npos) return "read-only";
  }
  return {};
}

// The records of the card's log (lines after the header).
std::string records_written(Board& board) {
  auto* card = board.device<SdCard>();
  if (!card) return "no SD card fitted";
  int fd = card->image_fd();
  if (fd < 0) return "SD card never used";
  int status = 0;
  auto text = mtools(fd, "mtype", std::string("::") + kCardLog, &status);
  if (status == 127) return "records unknown (mtools missing)";
  if (!text) return std::string("no ") + kCardLog + " on the card";
  uint64_t lines = 0;
  for (char c : *text) lines += c == '\n';
  return std::to_string(lines > 0 ? lines - 1 : 0) + " records in " + kCardLog;
}

}  // namespace

std::set<std::string> parse_sources(const std::string& list) {
  std::set<std::string> out;
  if (list == "none") return out;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!name.empty()) out.insert(name);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

void install_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESETHAND | SA_RESTART;  // a second signal ends the process at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() { return g_stop != 0; }

RunSession::RunSession(Board& board, RunOptions options, std::FILE* progress_out)
    : board_(board),
      opt_(std::move(options)),
      progress_out_(progress_out),
      expect_met_(opt_.expect.size(), false),
      wall_start_(std::chrono::steady_clock::now()),
      last_progress_(wall_start_),
      virtual_start_(board.now()) {}

bool RunSession::entry(const EventLog::Entry& e) {
  if (e.kind == "violation") ++violations_;
  if (e.kind == "fault") ++faults_;
  seen(EventLog::format(e));
  if (opt_.quiet_sources.count(e.source)) return false;
  clear_progress();
  return true;
}

void RunSession::seen(const std::string& text) {
  for (std::size_t i = 0; i < opt_.expect.size(); ++i)
    if (!expect_met_[i] && text.find(opt_.expect[i]) != std::string::npos) expect_met_[i] = true;
  for (const auto& f : opt_.fail_on)
    if (text.find(f) != std::string::npos) {
      bool known = false;
      for (const auto& g : failed_on_) known = known || g == f;
      if (!known) failed_on_.push_back(f);
    }
}

void RunSession::after_slice() {
  // The display as it stands, for texts shown too briefly to be logged.
  if (auto* lcd = board_.device<Hd44780>()) {
    seen(lcd->line(1));
    seen(lcd->line(2));
  }
  auto wall = std::chrono::steady_clock::now();
  double wall_s = std::chrono::duration<double>(wall - wall_start_).count();
  double virtual_s = static_cast<double>(board_.now() - virtual_start_) / 1e9;
  if (opt_.realtime && *opt_.realtime > 0) {
    double ahead = virtual_s / *opt_.realtime - wall_s;
    if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
  }
  if (opt_.progress && progress_out_ && wall - last_progress_ >= std::chrono::milliseconds(250)) {
    last_progress_ = wall;
    std::fprintf(progress_out_, "\r\x1b[K%s virtual, x%.0f, cycle %llu", clock_text(board_.now()).c_str(),
                 wall_s > 0 ? virtual_s / wall_s : 0.0, static_cast<unsigned long long>(board_.cycles_started()));
    std::fflush(progress_out_);
    progress_shown_ = true;
  }
}

void RunSession::clear_progress() {
  if (!progress_shown_) return;
  std::fputs("\r\x1b[K", progress_out_);
  std::fflush(progress_out_);
  progress_shown_ = false;
}

int RunSession::finish(const std::string& abnormal, std::FILE* out) {
  clear_progress();
  int code = kExitOk;
  std::vector<std::string> why;
  for (std::size_t i = 0; i < opt_.expect.size(); ++i)
    if (!expect_met_[i]) why.push_back("expected text never seen: \"" + opt_.expect[i] + "\"");
  for (const auto& f : failed_on_) why.push_back("--fail-on text seen: \"" + f + "\"");
  if (opt_.strict && violations_ > 0)
    why.push_back("--strict: " + std::to_string(violations_) + " model violation(s)");
  if (!why.empty()) code = kExitExpectation;
  if (!abnormal.empty()) code = kExitAbnormal;
  if (stop_requested()) code = kExitStopped;

  // A log the firmware could not write is said in the log, where a reader
  // looks for why the records are missing.
  std::string records = records_written(board_);
  if (auto* card = board_.device<SdCard>(); card && card->image_fd() >= 0)
    if (std::string obstacle = card_log_obstacle(card->image_fd()); !obstacle.empty()) {
      board_.log().add(board_.now(), "SDCARD", std::string(kCardLog) + " on the card is " + obstacle +
                                                   ": the board could not write its log there", "device");
      if (obstacle == "a directory") records = std::string("no records, ") + kCardLog + " is a directory";
    }
  double t = static_cast<double>(board_.now()) / 1e9;
  auto line = [&](const std::string& text) { std::fprintf(out, "[%12.6f] SIM   %s\n", t, text.c_str()); };
  line("summary: " + clock_text(board_.now()) + " virtual, " + std::to_string(board_.cycles_started()) +
       " cycles, " + std::to_string(documents_published(board_)) + " documents published, " + records);
  line(board_.sleep_meter().summary());
  for (const auto& e : energy_summary(board_)) line(e);
  line("summary: " + std::to_string(violations_) + " model violations, " + std::to_string(faults_) +
       " scenario faults fired");
  for (const auto& w : why) line("summary: " + w);
  if (code == kExitStopped) line("run stopped by a signal");
  else if (!abnormal.empty()) line("run stopped: " + abnormal);
  else line(code == kExitOk ? "run complete" : "run complete, expectations not met");
  std::fflush(out);
  return code;
}

}  // namespace sim
