#include "board/sleep_meter.h"

#include <cstdio>

namespace sim {

namespace {
constexpr int kRtcAlarmLine = 17;

std::string seconds(Nanos t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(t) / 1e9);
  return text;
}
}  // namespace

SleepMeter::SleepMeter(Mcu& mcu, EventLog& log) : mcu_(mcu), log_(log), since_(mcu.now()) {
  mcu_.rcc.on_change([this] { clock_changed(); });
}

void SleepMeter::clock_changed() {
  if (mcu_.rcc.stopped() == asleep_) return;
  Nanos now = mcu_.now(), span = now - since_;
  since_ = now;
  if (mcu_.rcc.stopped()) {
    asleep_ = true;
    done_.awake += span;
    ++done_.sleeps;
    log_.add(now, "SLEEP", "STOP mode after " + seconds(span) + " awake");
    return;
  }
  asleep_ = false;
  done_.asleep += span;
  log_.add(now, "SLEEP", "woken by " + wake_source() + " after " + seconds(span) + "; " + summary());
}

std::string SleepMeter::wake_source() const {
  // Called as the clock tree wakes, before any handler has cleared a line.
  const Exti& exti = mcu_.exti;
  uint32_t lines = exti.pr & exti.imr;
  std::string out;
  for (int line = 0; line < 32; ++line) {
    if (!(lines & (1u << line))) continue;
    if (!out.empty()) out += ", ";
    if (line == kRtcAlarmLine) {
      out += "the RTC alarm";
    } else if (line < 16) {
      char pin[16];
      std::snprintf(pin, sizeof pin, "P%c%d", "ABCDEF"[exti.port_of_line(line) % 6], line);
      out += pin;
    } else {
      out += "EXTI line " + std::to_string(line);
    }
  }
  return out.empty() ? "an interrupt" : out;
}

SleepMeter::Totals SleepMeter::totals() const {
  Totals t = done_;
  (asleep_ ? t.asleep : t.awake) += mcu_.now() - since_;
  return t;
}

std::string SleepMeter::summary() const {
  Totals t = totals();
  Nanos all = t.awake + t.asleep;
  char share[32];
  std::snprintf(share, sizeof share, " (%.1f %%)", all ? 100.0 * static_cast<double>(t.asleep) / static_cast<double>(all) : 0.0);
  return "awake " + seconds(t.awake) + ", asleep " + seconds(t.asleep) + share + ", " + std::to_string(t.sleeps) +
         (t.sleeps == 1 ? " sleep" : " sleeps");
}

}  // namespace sim
