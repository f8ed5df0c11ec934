// Real-time clock in the backup domain, register-level.
// Modelled: the write protection (WPR key 0xCA, 0x53; any other value locks
// again); initialisation mode (INIT, INITF after two RTCCLK cycles, the
// calendar held while in it); TR, DR and PRER writable only in init mode;
// the calendar counted at LSE / ((PREDIV_A+1)(PREDIV_S+1)), 24-hour format,
// years 2000-2099; the shadow registers (reading SSR or TR holds DR until DR
// is read) and RSF, set two RTCCLK cycles after software clears it; alarm A
// with its field masks, ALRAWF, ALRAF and the alarm interrupt on EXTI line
// 17; the backup registers. Writes need PWR DBP. It runs through STOP mode.
// Not modelled, recorded when used: 12-hour format, daylight-saving steps,
// sub-second alarm comparison, time stamps, tampers, calibration, the
// shift register, the calendar and alarm outputs, shadow bypass.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "peripheral.h"
#include "scheduler.h"

namespace sim {

class Exti;
class Pwr;
class Rcc;

struct CalendarTime {
  int year = 2000;  // 2000..2099
  int month = 1, day = 1, weekday = 6;  // weekday 1 = Monday .. 7 = Sunday
  int hour = 0, minute = 0, second = 0;
};

class Rtc : public Peripheral {
 public:
  // Register offsets (RM0360 RTC register map).
  static constexpr uint16_t kTr = 0x00, kDr = 0x04, kCr = 0x08, kIsr = 0x0C, kPrer = 0x10, kAlrmar = 0x1C,
                            kWpr = 0x24, kSsr = 0x28, kShiftr = 0x2C, kTstr = 0x30, kTsdr = 0x34, kTsssr = 0x38,
                            kCalr = 0x3C, kTafcr = 0x40, kAlrmassr = 0x44, kBkp0r = 0x50, kBkp4r = 0x60;
  static constexpr int kAlarmExtiLine = 17;

  Rtc(Scheduler& sched, Rcc& rcc, const Pwr& pwr, Exti& exti);

  CalendarTime now() const;
  // Told after each date write (the firmware writes the time first).
  std::function<void(const CalendarTime&)> on_date_set;
  // The RTC clock started, stopped or changed rate.
  void clock_changed();
  // A backup-domain reset: every register back to its reset value.
  void backup_reset();

  uint64_t alarms_fired() const { return alarms_; }

  uint32_t read(uint16_t offset) override;
  void write(uint16_t offset, uint32_t value) override;

  static int64_t to_seconds(const CalendarTime& c);
  static CalendarTime from_seconds(int64_t s, int weekday_at_zero);
  // The first second after `after` that alarm A set to `alrmar` matches,
  // at most 62 days on, or -1.
  static int64_t next_alarm(uint32_t alrmar, int64_t after, int weekday_at_zero);

 private:
  Nanos period() const;
  int64_t seconds_now() const;
  Nanos fraction_now() const;
  void sync();
  void schedule_alarm();
  void alarm_fired();
  bool unlocked() const { return key_state_ == 2; }
  bool init_ready() const;
  bool alarm_writable() const;
  Nanos sync_delay() const;
  void wake_at(Nanos t);
  uint32_t tr_now() const;
  uint32_t dr_now() const;
  uint32_t isr_now() const;
  void write_isr(uint32_t value);
  void write_cr(uint32_t value);
  void set_calendar(const CalendarTime& c);

  Scheduler& sched_;
  Rcc& rcc_;
  const Pwr& pwr_;
  Exti& exti_;
  // Calendar: base_seconds_ at base_time_ while counting; held with
  // fraction_ of the running second while not.
  int64_t base_seconds_ = 0;
  Nanos base_time_ = 0;
  Nanos fraction_ = 0;
  bool counting_ = false;
  int weekday_at_zero_ = 6;  // the weekday register's value on 2000-01-01
  int key_state_ = 0;        // 0 locked, 1 first key seen, 2 open
  bool init_ = false;
  Nanos initf_at_ = kNever, rsf_at_ = kNever, alrawf_at_ = 0;
  bool alraf_ = false;
  bool shadow_held_ = false;
  uint32_t tr_shadow_ = 0, dr_shadow_ = 0;
  uint32_t cr_ = 0, prer_ = 0, alrmar_ = 0, alrmassr_ = 0, tafcr_ = 0;
  std::array<uint32_t, 5> bkp_{};
  uint64_t alarms_ = 0;
  Scheduler::Alarm alarm_;
};

}  // namespace sim
