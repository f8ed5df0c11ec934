#include "board/board_view.h"

#include <memory>

#include <sys/ioctl.h>
#include <unistd.h>

#include "board/board.h"
#include "devices/indicators/indicators.h"
#include "devices/lcd/hd44780.h"

namespace sim {

namespace {

// Merges bursts of changes into one line: logs once nothing has changed for
// `quiet`, or at the latest `patience` after the first change of a burst.
class Settler {
 public:
  Settler(Scheduler& sched, Nanos quiet, Nanos patience, std::function<void()> emit)
      : sched_(sched), quiet_(quiet), patience_(patience), emit_(std::move(emit)) {}

  static void changed(const std::shared_ptr<Settler>& self) {
    Settler& s = *self;
    s.last_ = s.sched_.now();
    if (s.pending_) return;
    s.pending_ = true;
    s.first_ = s.last_;
    arm(self, s.last_ + s.quiet_);
  }

 private:
  static void arm(const std::shared_ptr<Settler>& self, Nanos at) {
    std::weak_ptr<Settler> weak = self;
    self->sched_.at(at, [weak] {
      auto s = weak.lock();
      if (!s) return;
      Nanos now = s->sched_.now();
      if (now < s->last_ + s->quiet_ && now < s->first_ + s->patience_) {
        arm(s, std::min(s->last_ + s->quiet_, s->first_ + s->patience_));
        return;
      }
      s->pending_ = false;
      s->emit_();
    });
  }

  Scheduler& sched_;
  Nanos quiet_, patience_;
  std::function<void()> emit_;
  bool pending_ = false;
  Nanos first_ = 0, last_ = 0;
};

std::string lcd_text(Hd44780& lcd) { return "1:\"" + lcd.line(1) + "\" 2:\"" + lcd.line(2) + "\""; }

std::string led_text(const Indicators& ind) {
  std::string s;
  for (Indicator i : {Indicator::RedLed, Indicator::GreenLed, Indicator::BlueLed}) {
    if (!s.empty()) s += ' ';
    s += std::string(Indicators::label(i)) + (ind.on(i) ? "=on" : "=off");
  }
  return s;
}

std::string power_text(const Indicators& ind) {
  std::string s;
  for (Indicator i : {Indicator::PowerRail, Indicator::Rail4V, Indicator::Backlight, Indicator::WifiEnable}) {
    if (!s.empty()) s += ' ';
    s += std::string(Indicators::label(i)) + (ind.on(i) ? "=on" : "=off");
  }
  return s;
}

// The board's log and its devices live as long as the board; the settlers
// are kept alive by the devices' callbacks.
struct ViewState {
  std::string lcd, leds, power;
};

}  // namespace

void log_board_view(Board& board) {
  auto state = std::make_shared<ViewState>();
  Scheduler& sched = board.mcu().sched;
  EventLog& log = board.log();

  if (auto* lcd = board.device<Hd44780>()) {
    auto settler = std::make_shared<Settler>(sched, 20 * kMs, 250 * kMs, [state, lcd, &log, &sched] {
      std::string text = lcd_text(*lcd);
      if (text == state->lcd) return;
      state->lcd = text;
      log.add(sched.now(), "LCD", text);
    });
    state->lcd = lcd_text(*lcd);
    lcd->on_change([settler] { Settler::changed(settler); });
  }
  if (auto* ind = board.device<Indicators>()) {
    state->leds = led_text(*ind);
    state->power = power_text(*ind);
    auto settler = std::make_shared<Settler>(sched, 1 * kMs, 10 * kMs, [state, ind, &log, &sched] {
      std::string leds = led_text(*ind), power = power_text(*ind);
      if (leds != state->leds) log.add(sched.now(), "LED", leds);
      if (power != state->power) log.add(sched.now(), "POWER", power);
      state->leds = leds;
      state->power = power;
    });
    ind->on_change([settler] { Settler::changed(settler); });
  }
}

// ---- Live view ---------------------------------------------------------------

namespace {

// Columns of the terminal behind `out` (80 when it cannot be asked).
int terminal_columns(std::FILE* out) {
  winsize ws{};
  if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Each line cut to fewer than `columns` characters (UTF-8 sequences kept
// whole), so no line wraps and the redraw knows how many lines it drew.
std::string fit(const std::string& text, int columns) {
  std::string out;
  int col = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      out += c;
      col = 0;
      continue;
    }
    bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_char) ++col;
    if (col < columns) out += c;
  }
  return out;
}

}  // namespace

std::string LiveView::render() const {
  auto* lcd = board_.device<Hd44780>();
  auto* ind = board_.device<Indicators>();
  std::string l1 = lcd ? lcd->line(1) : std::string(16, ' ');
  std::string l2 = lcd ? lcd->line(2) : std::string(16, ' ');
  bool backlight = ind && ind->on(Indicator::Backlight);
  auto lamp = [&](Indicator i) {
    return std::string(ind && ind->on(i) ? "\u25CF " : "\u25CB ") + std::string(Indicators::label(i));
  };
  auto sw = [&](Indicator i) {
    return std::string(Indicators::label(i)) + (ind && ind->on(i) ? " on " : " off");
  };
  std::string s;
  s += "\u250C\u2500 LCD " + std::string(backlight ? "(lit) " : "(dark)") + "\u2500\u2500\u2500\u2500\u2510\n";
  s += "\u2502" + l1 + "\u2502\n";
  s += "\u2502" + l2 + "\u2502\n";
  s += "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518\n";
  s += lamp(Indicator::RedLed) + "  " + lamp(Indicator::GreenLed) + "  " + lamp(Indicator::BlueLed) + "   " +
       sw(Indicator::PowerRail) + "  " + sw(Indicator::Rail4V) + "  " + sw(Indicator::WifiEnable) + "\n";
  const SleepMeter& sleep = board_.sleep_meter();
  s += std::string(sleep.asleep() ? "STOP mode" : "running") + ": " + sleep.summary() + "\n";
  auto ms = static_cast<unsigned long long>(board_.now() / kMs);
  char clock[80];
  std::snprintf(clock, sizeof clock, "t %llu:%02llu:%02llu.%01llu  cycle %llu\n", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms / 100 % 10, static_cast<unsigned long long>(board_.cycles_started()));
  s += clock;
  return fit(s, terminal_columns(out_));
}

void LiveView::erase() {
  if (drawn_lines_ > 0) std::fprintf(out_, "\x1b[%dA\x1b[J", drawn_lines_);
  drawn_lines_ = 0;
}

void LiveView::entry(const EventLog::Entry& e) {
  erase();
  std::fprintf(out_, "%s\n", EventLog::format(e).c_str());
  drawn_.clear();
  refresh();
}

void LiveView::refresh() {
  // The clock changes every slice: redrawn at most 20 times a second.
  auto wall = std::chrono::steady_clock::now();
  if (drawn_lines_ > 0 && wall - drawn_at_ < std::chrono::milliseconds(50)) return;
  std::string now = render();
  if (now == drawn_ && drawn_lines_ > 0) return;
  drawn_at_ = wall;
  erase();
  std::fputs(now.c_str(), out_);
  std::fflush(out_);
  drawn_ = now;
  drawn_lines_ = 0;
  for (char c : now) drawn_lines_ += c == '\n';
}

void LiveView::finish() {
  if (drawn_lines_ > 0) std::fflush(out_);
  drawn_lines_ = 0;
}

}  // namespace sim
