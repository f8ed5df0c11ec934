#include "rtc.h"

#include <algorithm>
#include <cmath>

#include <string>

#include "gpio.h"
#include "rcc.h"
#include "system.h"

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

namespace {
// ISR
constexpr uint32_t kIsrAlrawf = 1u << 0, kIsrInits = 1u << 4, kIsrRsf = 1u << 5, kIsrInitf = 1u << 6,
                   kIsrInit = 1u << 7, kIsrAlraf = 1u << 8;
// CR
constexpr uint32_t kCrFmt = 1u << 6, kCrAlrae = 1u << 8, kCrAlraie = 1u << 12, kCrAdd1h = 1u << 16,
                   kCrSub1h = 1u << 17, kCrBkp = 1u << 18, kCrPol = 1u << 20, kCrOsel = 3u << 21, kCrCoe = 1u << 23;
constexpr uint32_t kCrModelled = kCrAlrae | kCrAlraie | kCrBkp | kCrPol;
// PRER
constexpr uint32_t kPrerS = 0x7FFFu, kPrerAShift = 16, kPrerA = 0x7Fu << 16, kPrerReset = 0x007F00FFu;
// TR, DR, ALRMAR fields
constexpr uint32_t kTrMask = 0x007F7F7Fu, kTrPm = 1u << 22, kDrMask = 0x00FFFF3Fu;
constexpr uint32_t kSecShift = 0, kMinShift = 8, kHourShift = 16, kDayShift = 0, kMonthShift = 8,
                   kWeekdayShift = 13, kYearShift = 16;
constexpr uint32_t kAlrmSecMask = 1u << 7, kAlrmMinMask = 1u << 15, kAlrmHourMask = 1u << 23,
                   kAlrmDateMask = 1u << 31, kAlrmWdSel = 1u << 30, kAlrmDateShift = 24;
constexpr uint32_t kAlrmassrMaskSs = 0xFu << 24;
constexpr uint32_t kTafcrAlarmOutType = 1u << 18;
constexpr uint32_t kWprKey1 = 0xCA, kWprKey2 = 0x53;
constexpr uint32_t kRtcClockHz = 32768;
}  // namespace

Rtc::Rtc(Scheduler& sched, Rcc& rcc, const Pwr& pwr, Exti& exti)
    : sched_(sched), rcc_(rcc), pwr_(pwr), exti_(exti), alarm_(sched, [this] { alarm_fired(); }) {
  backup_reset();
}

void Rtc::backup_reset() {
  base_seconds_ = 0;
  base_time_ = sched_.now();
  fraction_ = 0;
  counting_ = false;
  weekday_at_zero_ = 6;
  key_state_ = 0;
  init_ = false;
  initf_at_ = rsf_at_ = kNever;
  alrawf_at_ = 0;
  alraf_ = false;
  shadow_held_ = false;
  cr_ = alrmar_ = alrmassr_ = tafcr_ = 0;
  prer_ = kPrerReset;
  bkp_.fill(0);
  sync();
  schedule_alarm();
}

Nanos Rtc::period() const {
  uint64_t a = ((prer_ & kPrerA) >> kPrerAShift) + 1, s = (prer_ & kPrerS) + 1;
  return a * s * kSec / kRtcClockHz;
}

Nanos Rtc::sync_delay() const { return 2 * kSec / kRtcClockHz + 1; }

void Rtc::wake_at(Nanos t) {
  // Nothing happens at a flag's time but the flag; let a poller see it then.
  if (t != kNever && t > sched_.now()) sched_.at(t, [] {});
}

int64_t Rtc::seconds_now() const {
  if (!counting_) return base_seconds_;
  return base_seconds_ + static_cast<int64_t>((sched_.now() - base_time_) / period());
}

Nanos Rtc::fraction_now() const { return counting_ ? (sched_.now() - base_time_) % period() : fraction_; }

CalendarTime Rtc::now() const { return from_seconds(seconds_now(), weekday_at_zero_); }

void Rtc::sync() {
  bool should = rcc_.rtc_running() && !init_;
  if (counting_) {
    Nanos whole = (sched_.now() - base_time_) / period();
    base_seconds_ += static_cast<int64_t>(whole);
    base_time_ += whole * period();
    if (!should) fraction_ = sched_.now() - base_time_;
  } else if (should) {
    base_time_ = sched_.now() - std::min(fraction_ % period(), sched_.now());
  }
  counting_ = should;
}

void Rtc::clock_changed() {
  sync();
  schedule_alarm();
}

void Rtc::set_calendar(const CalendarTime& c) {
  sync();
  base_seconds_ = to_seconds(c);
  fraction_ = 0;
  base_time_ = sched_.now();
  schedule_alarm();
}

int64_t Rtc::next_alarm(uint32_t alrmar, int64_t after, int weekday_at_zero) {
  // A masked field matches anything (-1); an unmasked one holding no valid
  // BCD value never matches.
  auto field = [alrmar](uint32_t mask, uint32_t shift, uint32_t bits) {
    return (alrmar & mask) ? -1 : bcd((alrmar >> shift) & bits);
  };
  const int want_s = field(kAlrmSecMask, kSecShift, 0x7Fu), want_m = field(kAlrmMinMask, kMinShift, 0x7Fu),
            want_h = field(kAlrmHourMask, kHourShift, 0x3Fu);
  // The first time of day at or after `from` whose fields match, or -1.
  auto first_time_of_day = [&](int from) {
    const int h0 = from / 3600, m0 = from / 60 % 60, s0 = from % 60;
    for (int h = h0; h < 24; ++h) {
      if (want_h >= 0 && h != want_h) continue;
      for (int m = h == h0 ? m0 : 0; m < 60; ++m) {
        if (want_m >= 0 && m != want_m) continue;
        for (int s = h == h0 && m == m0 ? s0 : 0; s < 60; ++s)
          if (want_s < 0 || s == want_s) return h * 3600 + m * 60 + s;
      }
    }
    return -1;
  };
  // A monthly alarm is at most 62 days away.
  const int64_t first = after + 1, last = after + 86400LL * 62;
  for (int64_t day = first / 86400; day * 86400 <= last; ++day) {
    const int64_t midnight = day * 86400;
    if (!(alrmar & kAlrmDateMask)) {
      CalendarTime c = from_seconds(midnight, weekday_at_zero);
      int want = bcd((alrmar >> kAlrmDateShift) & 0x3Fu);
      if ((alrmar & kAlrmWdSel) ? (want & 0xF) != c.weekday : want != c.day) continue;
    }
    int tod = first_time_of_day(static_cast<int>(std::max(first, midnight) - midnight));
    if (tod < 0) continue;
    return midnight + tod <= last ? midnight + tod : -1;
  }
  return -1;
}

void Rtc::schedule_alarm() {
  if (!counting_ || !(cr_ & kCrAlrae)) {
    alarm_.cancel();
    return;
  }
  int64_t s = seconds_now();
  int64_t at = next_alarm(alrmar_, s, weekday_at_zero_);
  if (at < 0) {
    alarm_.cancel();
    return;
  }
  alarm_.set(base_time_ + static_cast<Nanos>(at - base_seconds_) * period());
}

void Rtc::alarm_fired() {
  alraf_ = true;
  ++alarms_;
  if (cr_ & kCrAlraie) exti_.internal_event(kAlarmExtiLine);
  schedule_alarm();
}

bool Rtc::init_ready() const { return init_ && sched_.now() >= initf_at_; }

bool Rtc::alarm_writable() const {
  return init_ready() || (!(cr_ & kCrAlrae) && sched_.now() >= alrawf_at_);
}

uint32_t Rtc::tr_now() const {
  CalendarTime c = now();
  return (to_bcd(c.hour) << kHourShift) | (to_bcd(c.minute) << kMinShift) | (to_bcd(c.second) << kSecShift);
}

uint32_t Rtc::dr_now() const {
  CalendarTime c = now();
  return (to_bcd(c.year % 100) << kYearShift) | (static_cast<uint32_t>(c.weekday) << kWeekdayShift) |
         (to_bcd(c.month) << kMonthShift) | (to_bcd(c.day) << kDayShift);
}

uint32_t Rtc::isr_now() const {
  uint32_t v = 0;
  if (alarm_writable()) v |= kIsrAlrawf;
  if (now().year != 2000) v |= kIsrInits;
  if (!init_ && counting_ && sched_.now() >= rsf_at_) v |= kIsrRsf;
  if (init_ready()) v |= kIsrInitf;
  if (init_) v |= kIsrInit;
  if (alraf_) v |= kIsrAlraf;
  return v;
}

uint32_t Rtc::read(uint16_t offset) {
  switch (offset) {
    case kTr:
    case kSsr: {
      if (!shadow_held_) {
        tr_shadow_ = tr_now();
        dr_shadow_ = dr_now();
        shadow_held_ = true;  // until DR is read
      }
      if (offset == kTr) return tr_shadow_;
      uint64_t s = prer_ & kPrerS;
      return static_cast<uint32_t>(s - fraction_now() * (s + 1) / period());
    }
    case kDr: {
      uint32_t v = shadow_held_ ? dr_shadow_ : dr_now();
      shadow_held_ = false;
      return v;
    }
    case kCr: return cr_;
    case kIsr: return isr_now();
    case kPrer: return prer_;
    case kAlrmar: return alrmar_;
    case kWpr: return 0;
    case kTafcr: return tafcr_;
    case kAlrmassr: return alrmassr_;
    default:
      if (offset >= kBkp0r && offset <= kBkp4r && offset % 4 == 0) return bkp_[(offset - kBkp0r) / 4];
      violation("read of a register that is not modelled at offset " + std::to_string(offset));
      return 0;
  }
}

void Rtc::write_isr(uint32_t v) {
  // ALRAF (in ISR[13:8]) clears on writing 0 and needs no key.
  if (!(v & kIsrAlraf)) alraf_ = false;
  bool want_init = v & kIsrInit;
  bool clear_rsf = !(v & kIsrRsf);
  if (!unlocked()) {
    if (want_init != init_ || clear_rsf) violation("ISR INIT/RSF written without the key sequence; ignored");
    return;
  }
  if (want_init && !init_) {
    init_ = true;
    sync();
    initf_at_ = rcc_.rtc_running() ? sched_.now() + sync_delay() : kNever;
    wake_at(initf_at_);
    schedule_alarm();
  } else if (!want_init && init_) {
    init_ = false;
    initf_at_ = kNever;
    sync();
    rsf_at_ = sched_.now() + sync_delay();
    wake_at(rsf_at_);
    schedule_alarm();
  }
  if (clear_rsf && !init_) {
    rsf_at_ = sched_.now() + sync_delay();
    wake_at(rsf_at_);
  }
}

void Rtc::write_cr(uint32_t v) {
  if (v & kCrFmt) violation("12-hour format is not modelled");
  if (v & (kCrAdd1h | kCrSub1h)) violation("daylight-saving steps are not modelled");
  if (v & (kCrOsel | kCrCoe)) violation("calendar and alarm outputs are not modelled");
  if (v & ~(kCrModelled | kCrFmt | kCrAdd1h | kCrSub1h | kCrOsel | kCrCoe))
    violation("time stamp, shadow bypass and reference clock detection are not modelled");
  bool alarm_was_on = cr_ & kCrAlrae;
  cr_ = v & kCrModelled;
  if (alarm_was_on && !(cr_ & kCrAlrae)) {
    alrawf_at_ = rcc_.rtc_running() ? sched_.now() + sync_delay() : kNever;
    wake_at(alrawf_at_);
  }
  schedule_alarm();
}

void Rtc::write(uint16_t offset, uint32_t value) {
  if (!pwr_.backup_access()) {
    violation("write without backup-domain access (PWR DBP clear); ignored");
    return;
  }
  if (offset == kWpr) {
    uint32_t key = value & 0xFFu;
    key_state_ = key == kWprKey1 ? 1 : (key == kWprKey2 && key_state_ == 1) ? 2 : 0;
    return;
  }
  if (offset == kIsr) {
    write_isr(value);
    return;
  }
  if (offset >= kBkp0r && offset <= kBkp4r && offset % 4 == 0) {
    bkp_[(offset - kBkp0r) / 4] = value;
    return;
  }
  if (offset == kTafcr) {
    if (value & ~kTafcrAlarmOutType) violation("tamper and PC13-PC15 controls are not modelled");
    tafcr_ = value & kTafcrAlarmOutType;
    return;
  }
  if (!unlocked()) {
    violation("write at offset " + std::to_string(offset) + " without the key sequence; ignored");
    return;
  }
  switch (offset) {
    case kCr: write_cr(value); return;
    case kTr:
    case kDr:
    case kPrer:
      if (!init_ready()) {
        violation("TR, DR and PRER take writes only in initialisation mode (INITF); ignored");
        return;
      }
      if (offset == kPrer) {
        prer_ = value & (kPrerA | kPrerS);
        fraction_ = 0;
      } else if (offset == kTr) {
        if (value & kTrPm) violation("PM in TR: 12-hour format is not modelled");
        CalendarTime c = now();
        c.hour = bcd((value >> kHourShift) & 0x3Fu);
        c.minute = bcd((value >> kMinShift) & 0x7Fu);
        c.second = bcd((value >> kSecShift) & 0x7Fu);
        if (c.hour > 23 || c.minute > 59 || c.second > 59) violation("TR holds a time that does not exist");
        set_calendar(c);
      } else {
        CalendarTime c = now();
        c.year = 2000 + bcd((value >> kYearShift) & 0xFFu);
        c.month = std::clamp(bcd((value >> kMonthShift) & 0x1Fu), 1, 12);
        c.day = std::clamp(bcd((value >> kDayShift) & 0x3Fu), 1, days_in_month(c.year, c.month));
        int weekday = static_cast<int>((value >> kWeekdayShift) & 0x7u);
        if (weekday == 0) violation("DR weekday 0 does not exist");
        set_calendar(c);
        // The weekday register is written, not computed: keep the offset it implies.
        int days = static_cast<int>(to_seconds(c) / 86400);
        weekday_at_zero_ = ((weekday - 1 - days % 7) % 7 + 7) % 7 + 1;
        if (on_date_set) on_date_set(now());
      }
      if (value & ~(offset == kTr ? kTrMask : offset == kDr ? kDrMask : (kPrerA | kPrerS)))
        violation("reserved bits written");
      return;
    case kAlrmar:
    case kAlrmassr:
      if (!alarm_writable()) {
        violation("alarm A written while enabled or before ALRAWF; ignored");
        return;
      }
      if (offset == kAlrmar) {
        if (value & kTrPm) violation("PM in ALRMAR: 12-hour format is not modelled");
        alrmar_ = value;
      } else {
        if (value & kAlrmassrMaskSs) violation("sub-second alarm comparison is not modelled");
        alrmassr_ = value;
      }
      schedule_alarm();
      return;
    default:
      violation("write at offset " + std::to_string(offset) + ": a register that is not modelled");
  }
}

}  // namespace sim
