#include "rtc.h"

#include <algorithm>
#include <cmath>

#include "gpio.h"
#include "rcc.h"

namespace sim {

namespace {
bool leap(int y) { return y % 4 == 0; }  // 2000..2099
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[(m - 1) % 12];
}
int bcd(uint32_t v) { return static_cast<int>((v >> 4) * 10 + (v & 0xF)); }
uint32_t to_bcd(int v) { return static_cast<uint32_t>(((v / 10) << 4) | (v % 10)); }
}  // namespace

int64_t Rtc::to_seconds(const CalendarTime& c) {
  int64_t days = 0;
  for (int y = 2000; y < c.year; ++y) days += leap(y) ? 366 : 365;
  for (int m = 1; m < c.month; ++m) days += days_in_month(c.year, m);
  days += c.day - 1;
  return days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

CalendarTime Rtc::from_seconds(int64_t s, int weekday_at_zero) {
  CalendarTime c;
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.weekday = static_cast<int>((weekday_at_zero - 1 + days) % 7) + 1;
  int y = 2000;
  while (days >= (leap(y) ? 366 : 365)) {
    days -= leap(y) ? 366 : 365;
    ++y;
  }
  int m = 1;
  while (days >= days_in_month(y, m)) {
    days -= days_in_month(y, m);
    ++m;
  }
  c.year = y > 2099 ? 2000 + (y - 2000) % 100 : y;
  c.month = m;
  c.day = static_cast<int>(days) + 1;
  return c;
}

Rtc::Rtc(Scheduler& sched, Rcc& rcc, Exti& exti) : sched_(sched), rcc_(rcc), exti_(exti) {}

int64_t Rtc::seconds_now() const {
  if (!running_) return base_seconds_;
  return base_seconds_ + static_cast<int64_t>((sched_.now() - base_time_) / kSec);
}

CalendarTime Rtc::now() const { return from_seconds(seconds_now(), weekday_at_zero_); }

void Rtc::rebase() {
  // Keep whole seconds; the fraction of the running second is kept by
  // leaving base_time_ on a second boundary of the old count.
  if (running_) {
    int64_t whole = static_cast<int64_t>((sched_.now() - base_time_) / kSec);
    base_seconds_ += whole;
    base_time_ += static_cast<Nanos>(whole) * kSec;
  } else {
    base_time_ = sched_.now();
  }
  running_ = rcc_.rtc_running();
  schedule_alarm();
}

void Rtc::clock_changed() { rebase(); }

void Rtc::set_time(int hour, int minute, int second) {
  CalendarTime c = now();
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  base_seconds_ = to_seconds(c);
  base_time_ = sched_.now();
  running_ = rcc_.rtc_running();
  schedule_alarm();
}

void Rtc::set_date(int year, int month, int day, int weekday) {
  CalendarTime c = now();
  c.year = year;
  c.month = std::clamp(month, 1, 12);
  c.day = std::clamp(day, 1, days_in_month(c.year, c.month));
  int64_t secs = to_seconds(c);
  // The weekday register is written, not computed: keep the offset it implies.
  int days = static_cast<int>(secs / 86400);
  weekday_at_zero_ = ((weekday - 1 - days % 7) % 7 + 7) % 7 + 1;
  base_seconds_ = secs;
  base_time_ = sched_.now();
  running_ = rcc_.rtc_running();
  schedule_alarm();
  if (on_date_set) on_date_set(now());
}

void Rtc::set_alarm_a(uint32_t alrmar, bool interrupt) {
  alrmar_ = alrmar;
  cr_ |= 1u << 8;
  if (interrupt) cr_ |= 1u << 12;
  schedule_alarm();
}

bool Rtc::alarm_matches(const CalendarTime& c) const {
  uint32_t a = alrmar_;
  if (!(a & 0x80u) && bcd(a & 0x7Fu) != c.second) return false;
  if (!(a & 0x8000u) && bcd((a >> 8) & 0x7Fu) != c.minute) return false;
  if (!(a & 0x800000u) && bcd((a >> 16) & 0x3Fu) != c.hour) return false;
  if (!(a & 0x80000000u)) {
    int want = bcd((a >> 24) & 0x3Fu);
    if ((a & 0x40000000u) ? (want & 0xF) != c.weekday : want != c.day) return false;
  }
  return true;
}

void Rtc::schedule_alarm() {
  uint64_t gen = ++generation_;
  if (!running_ || !(cr_ & (1u << 8))) return;
  int64_t s = seconds_now();
  // Search forward one second at a time; a daily alarm is at most a day away.
  for (int64_t k = 1; k <= 86400LL * 62; ++k) {
    if (alarm_matches(from_seconds(s + k, weekday_at_zero_))) {
      Nanos when = base_time_ + static_cast<Nanos>(s + k - base_seconds_) * kSec;
      sched_.at(when, [this, gen] {
        if (gen != generation_) return;
        isr_ |= 1u << 8;
        ++alarms_;
        if (cr_ & (1u << 12)) exti_.internal_event(17);
        schedule_alarm();
      });
      return;
    }
  }
}

uint32_t Rtc::read(uint16_t offset) {
  CalendarTime c = now();
  switch (offset) {
    case 0x00: return (to_bcd(c.hour) << 16) | (to_bcd(c.minute) << 8) | to_bcd(c.second);
    case 0x04:
      return (to_bcd(c.year % 100) << 16) | (static_cast<uint32_t>(c.weekday) << 13) | (to_bcd(c.month) << 8) |
             to_bcd(c.day);
    case 0x08: return cr_;
    case 0x0C: return isr_;
    case 0x1C: return alrmar_;
    default: return 0;
  }
}

void Rtc::write(uint16_t offset, uint32_t value) {
  if (offset == 0x0C) isr_ &= value | ~(1u << 8);  // ALRAF clears on writing 0
  if (offset == 0x08) {
    cr_ = value;
    schedule_alarm();
  }
}

}  // namespace sim
