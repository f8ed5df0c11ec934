// Real-time clock: a calendar counted from the LSE (computed from virtual
// time when read), 24-hour format, alarm A with its field masks raising EXTI
// line 17. It lives in the backup domain and runs through STOP mode.
#pragma once

#include <cstdint>
#include <functional>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Exti;
class Rcc;

struct CalendarTime {
  int year = 2000;  // 2000..2099
  int month = 1, day = 1, weekday = 6;  // weekday 1 = Monday .. 7 = Sunday
  int hour = 0, minute = 0, second = 0;
};

class Rtc : public Peripheral {
 public:
  Rtc(Scheduler& sched, Rcc& rcc, Exti& exti);

  CalendarTime now() const;
  // Told after each date write (the firmware writes the time first).
  std::function<void(const CalendarTime&)> on_date_set;
  void set_time(int hour, int minute, int second);
  void set_date(int year, int month, int day, int weekday);
  // ALRMAR layout as on the chip.
  void set_alarm_a(uint32_t alrmar, bool interrupt);
  void clock_changed();

  bool alarm_flag() const { return isr_ & (1u << 8); }
  void clear_alarm_flag() { isr_ &= ~(1u << 8); }
  uint64_t alarms_fired() const { return alarms_; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

  static int64_t to_seconds(const CalendarTime& c);
  static CalendarTime from_seconds(int64_t s, int weekday_at_zero);

 private:
  int64_t seconds_now() const;
  void rebase();
  void schedule_alarm();
  bool alarm_matches(const CalendarTime& c) const;

  Scheduler& sched_;
  Rcc& rcc_;
  Exti& exti_;
  int64_t base_seconds_ = 0;  // calendar at base_time_
  Nanos base_time_ = 0;
  bool running_ = false;
  int weekday_at_zero_ = 6;  // the weekday register's value on 2000-01-01
  uint32_t alrmar_ = 0, cr_ = 0, isr_ = 0x7u;
  uint64_t generation_ = 0, alarms_ = 0;
};

}  // namespace sim
