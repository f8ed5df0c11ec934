// The heart of the simulated board, tested directly: the event queue's
// order, the interrupt controller's choice and pre-emption, the timers'
// wrap counter across clock changes, and a loop polling a timer counter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Board_Functions.h"
#include "board/board.h"
#include "mcu.h"
#include "nvic.h"
#include "scheduler.h"
#include "timer.h"

namespace {

using sim::kMs;
using sim::kUs;
using sim::Nanos;
using sim::Scheduler;

// ---- Event queue ----------------------------------------------------------

TEST(Scheduler, EventsRunInTimeOrderAndSameTimeInScheduleOrder) {
  Scheduler s;
  std::string order;
  s.at(10, [&] { order += 'a'; });
  s.at(5, [&] { order += 'b'; });
  s.at(10, [&] {
    order += 'c';
    s.at(10, [&] { order += 'e'; });  // due now: runs after those already due
  });
  s.at(10, [&] { order += 'd'; });
  s.at(11, [&] { order += 'f'; });
  s.advance_to(10);
  EXPECT_EQ(order, "bacde");
  EXPECT_EQ(s.now(), 10u);
  EXPECT_EQ(s.pending(), 1u);
  EXPECT_EQ(s.next_time(), 11u);
}

TEST(Scheduler, PastTimesRunNowAndTheClockNeverGoesBack) {
  Scheduler s;
  s.advance_to(100);
  Nanos ran_at = 0;
  s.at(40, [&] { ran_at = s.now(); });
  EXPECT_EQ(s.next_time(), 100u);
  s.advance_to(50);  // earlier than now: nothing moves
  EXPECT_EQ(ran_at, 0u);
  EXPECT_EQ(s.now(), 100u);
  s.advance_to(100);
  EXPECT_EQ(ran_at, 100u);
}

TEST(Scheduler, CallablesLargerThanANodeRunAndAreReleased) {
  auto token = std::make_shared<int>(7);
  {
    Scheduler s;
    std::array<char, 200> big{};
    big[199] = 3;
    int seen = 0;
    s.at(1, [&seen, token, big] { seen = *token + big[199]; });
    s.at(2, [token, big] {});  // never run: released with the queue
    EXPECT_EQ(token.use_count(), 3);
    s.advance_to(1);
    EXPECT_EQ(seen, 10);
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(Scheduler, AlarmMovesCancelsAndKeepsItsPlaceWhenSetToTheSameTime) {
  Scheduler s;
  std::vector<std::pair<char, Nanos>> runs;
  Scheduler::Alarm alarm(s, [&] { runs.push_back({'A', s.now()}); });
  alarm.set(30);
  alarm.set(20);  // moved earlier: fires once, at 20
  s.at(20, [&] { runs.push_back({'x', s.now()}); });
  alarm.set(20);  // same time: stays before x
  s.advance_to(25);
  alarm.set(40);
  s.at(40, [&] { runs.push_back({'y', s.now()}); });
  alarm.set(50);
  alarm.set(40);  // a new setting orders after y, already set for 40
  s.advance_to(45);
  alarm.set(60);
  alarm.cancel();
  EXPECT_FALSE(alarm.armed());
  s.advance_to(100);
  std::vector<std::pair<char, Nanos>> want{{'A', 20}, {'x', 20}, {'y', 40}, {'A', 40}};
  EXPECT_EQ(runs, want);
  EXPECT_EQ(s.pending(), 0u);
}

TEST(Scheduler, AlarmSetFromItsOwnCallbackRecurs) {
  Scheduler s;
  std::vector<Nanos> fired;
  std::string order;
  std::unique_ptr<Scheduler::Alarm> alarm;
  alarm = std::make_unique<Scheduler::Alarm>(s, [&] {
    fired.push_back(s.now());
    order += 'A';
    // While it runs the alarm is not armed: the queue shows what comes after it.
    EXPECT_FALSE(alarm->armed());
    EXPECT_EQ(alarm->when(), sim::kNever);
    if (fired.size() == 1) {
      EXPECT_EQ(s.pending(), 1u);
      EXPECT_EQ(s.next_time(), 20u);
    }
    if (fired.size() < 3) alarm->set(s.now() + 10);
    if (fired.size() == 3) {
      alarm->set(s.now() + 10);
      alarm->cancel();  // set and withdrawn again: it never fires at 40
    }
  });
  alarm->set(10);
  s.at(20, [&] { order += 'x'; });  // set before the alarm's second setting: runs first
  s.advance_to(15);
  s.advance_to(1000);
  EXPECT_EQ(fired, (std::vector<Nanos>{10, 20, 30}));
  EXPECT_EQ(order, "AxAA");
  EXPECT_EQ(s.pending(), 0u);
}

TEST(Scheduler, AlarmCallableThatMovesTheClockItselfDoesNotRunTwice) {
  Scheduler s;
  int runs = 0, later = 0;
  Scheduler::Alarm alarm(s, [&] {
    ++runs;
    s.advance_to(s.now() + 5);  // runs what is due meanwhile, not this alarm again
  });
  alarm.set(10);
  s.at(12, [&] { ++later; });
  s.advance_to(100);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(later, 1);
  EXPECT_FALSE(alarm.armed());
  EXPECT_EQ(s.pending(), 0u);
}

TEST(Scheduler, ManyAlarmsAndEventsStayInOrder) {
  // Moving alarms around among one-shot events, checked against the order
  // the times and settings give.
  Scheduler s;
  std::vector<Nanos> fired;
  std::vector<std::unique_ptr<Scheduler::Alarm>> alarms;
  for (int i = 0; i < 20; ++i)
    alarms.push_back(std::make_unique<Scheduler::Alarm>(s, [&] { fired.push_back(s.now()); }));
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1103515245u + 12345u, (x >> 8) % 1000; };
  for (int round = 0; round < 200; ++round) {
    alarms[next() % alarms.size()]->set(s.now() + next());
    if (round % 3 == 0) alarms[next() % alarms.size()]->cancel();
    s.at(s.now() + next(), [&] { fired.push_back(s.now()); });
    s.advance_to(s.now() + 37);
  }
  s.advance_to(sim::kNever - 1);
  EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_GE(fired.size(), 200u);
}

// ---- Interrupt controller -------------------------------------------------

struct ChoiceCase {
  const char* name;
  std::vector<std::pair<int, uint8_t>> pending;  // (exception, priority)
  bool masked;
  int want;
};

class NvicChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(NvicChoice, TakesTheMostUrgentPendingException) {
  sim::Nvic nvic;
  for (auto [irq, prio] : GetParam().pending) {
    nvic.set_priority(irq, prio);
    if (irq >= 0) nvic.enable(irq);
    nvic.set_pending(irq);
  }
  nvic.set_primask(GetParam().masked);
  EXPECT_EQ(nvic.next_to_take(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvicChoice,
    ::testing::Values(
        ChoiceCase{"NothingPending", {}, false, sim::Nvic::kNone},
        ChoiceCase{"LowerNumberAmongEquals", {{28, 0}, {17, 0}, {19, 0}}, false, 17},
        ChoiceCase{"LowerPriorityValueWins", {{17, 2}, {28, 1}}, false, 28},
        ChoiceCase{"SysTickBeforeLinesOfItsPriority", {{17, 3}, {sim::Nvic::kSysTick, 3}}, false, sim::Nvic::kSysTick},
        ChoiceCase{"LineBeforeSysTickOfLowerUrgency", {{31, 0}, {sim::Nvic::kSysTick, 3}}, false, 31},
        ChoiceCase{"PrimaskHoldsEverything", {{17, 0}, {sim::Nvic::kSysTick, 0}}, true, sim::Nvic::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Nvic, DisabledLinesWaitAndPriorityRegistersSetTheOrder) {
  sim::Nvic nvic;
  nvic.set_pending(17);
  nvic.set_pending(18);
  EXPECT_EQ(nvic.next_to_take(), sim::Nvic::kNone);
  nvic.write(sim::Nvic::kIser, (1u << 17) | (1u << 18));
  EXPECT_EQ(nvic.next_to_take(), 17);
  // IPR4 holds lines 16-19: line 17 to priority 2, line 18 to 1.
  nvic.write(sim::Nvic::kIpr0 + 16, (2u << (8 + 6)) | (1u << (16 + 6)));
  EXPECT_EQ(nvic.next_to_take(), 18);
  nvic.write(sim::Nvic::kIcer, 1u << 18);
  EXPECT_EQ(nvic.next_to_take(), 17);
}

TEST(Nvic, OnlyAMoreUrgentExceptionPreempts) {
  sim::Nvic nvic;
  nvic.set_priority(sim::Nvic::kSysTick, 3);
  nvic.enable(17);
  nvic.enable(18);
  // In the SysTick handler (3) a priority-0 line pre-empts.
  nvic.pend_systick();
  ASSERT_EQ(nvic.next_to_take(), sim::Nvic::kSysTick);
  nvic.begin(sim::Nvic::kSysTick);
  EXPECT_EQ(nvic.execution_priority(), 3);
  nvic.set_pending(17);
  ASSERT_EQ(nvic.next_to_take(), 17);
  nvic.begin(17);
  EXPECT_EQ(nvic.execution_priority(), 0);
  // Inside it, neither another priority-0 line nor SysTick gets in.
  nvic.set_pending(18);
  nvic.pend_systick();
  EXPECT_EQ(nvic.next_to_take(), sim::Nvic::kNone);
  nvic.end(17);
  // Back in the SysTick handler: the line pre-empts, a second SysTick waits.
  EXPECT_EQ(nvic.next_to_take(), 18);
  nvic.begin(18);
  nvic.end(18);
  EXPECT_EQ(nvic.next_to_take(), sim::Nvic::kNone);
  nvic.end(sim::Nvic::kSysTick);
  EXPECT_EQ(nvic.next_to_take(), sim::Nvic::kSysTick);
}

TEST(Nvic, ALineStillAssertedAtTheHandlersEndPendsAgain) {
  sim::Nvic nvic;
  nvic.enable(18);
  nvic.set_line(18, true);
  ASSERT_EQ(nvic.next_to_take(), 18);
  nvic.begin(18);
  EXPECT_FALSE(nvic.is_pending(18));
  nvic.end(18);  // the handler did not clear the source
  EXPECT_EQ(nvic.next_to_take(), 18);
  nvic.begin(18);
  nvic.set_line(18, false);
  nvic.end(18);
  EXPECT_EQ(nvic.next_to_take(), sim::Nvic::kNone);
}

// ---- Wrap counter ---------------------------------------------------------

TEST(WrapCounter, CountsAndWrapsAtItsRate) {
  Scheduler s;
  std::vector<Nanos> wraps;
  sim::WrapCounter c(s, [&] { wraps.push_back(s.now()); });
  c.configure(48'000'000, 48, 1000);  // 1 us a count, 1 ms a period
  s.advance_to(400 * kUs + 999);
  EXPECT_EQ(c.count(), 400u);
  EXPECT_EQ(c.next_change(), 401 * kUs);
  s.advance_to(3 * kMs);
  EXPECT_EQ(wraps, (std::vector<Nanos>{1 * kMs, 2 * kMs, 3 * kMs}));
  EXPECT_EQ(c.count(), 0u);
}

TEST(WrapCounter, AClockChangeKeepsTheCountAndMovesTheWrap) {
  Scheduler s;
  std::vector<Nanos> wraps;
  sim::WrapCounter c(s, [&] { wraps.push_back(s.now()); });
  c.configure(48'000'000, 48, 1000);
  s.advance_to(400 * kUs);
  // Left on the 8 MHz HSI: a count now takes 6 us; 600 remain.
  c.configure(8'000'000, 48, 1000);
  EXPECT_EQ(c.count(), 400u);
  s.advance_to(400 * kUs + 6 * kUs - 1);
  EXPECT_EQ(c.count(), 400u);
  s.advance_to(400 * kUs + 6 * kUs);
  EXPECT_EQ(c.count(), 401u);
  s.advance_to(20 * kMs);
  EXPECT_EQ(wraps, (std::vector<Nanos>{4 * kMs, 10 * kMs, 16 * kMs}));
  // Stopped 4 ms into its period: the count holds and no wrap comes.
  c.configure(0, 48, 1000);
  s.advance_to(100 * kMs);
  EXPECT_EQ(c.count(), 666u);
  EXPECT_EQ(c.next_change(), sim::kNever);
  EXPECT_EQ(wraps.size(), 3u);
  EXPECT_EQ(s.pending(), 0u);
}

TEST(WrapCounter, SettingTheCountRestartsThePeriod) {
  Scheduler s;
  std::vector<Nanos> wraps;
  sim::WrapCounter c(s, [&] { wraps.push_back(s.now()); });
  c.configure(1'000'000, 1, 100);  // 1 us a count
  s.advance_to(70 * kUs);
  c.set_count(90);
  s.advance_to(200 * kUs);
  EXPECT_EQ(wraps, (std::vector<Nanos>{80 * kUs, 180 * kUs}));
  EXPECT_EQ(s.pending(), 1u);  // one wrap set, never a stale one
}

// ---- A loop polling a timer counter --------------------------------------

// Two reads of the counter from two places in a row are two reads, not a
// loop: the second comes one read's time after the first, in every build.
TEST(Polling, ReadsFromTwoPlacesAreNotPassedOver) {
  sim::Board board;
  auto& m = board.mcu();
  Nanos gap = 0;
  uint32_t a = 0, b = 0;
  auto r = board.call([&] {
    main_function();
    a = READ_REG(TIM1->CNT);
    Nanos t = m.now();
    b = READ_REG(TIM1->CNT);
    gap = m.now() - t;
  });
  ASSERT_EQ(r.reason, sim::StopReason::Returned) << r.message;
  EXPECT_LE(gap, 42u);
  EXPECT_LE(b - a, 1u);
}

TEST(Polling, EachCountIsSeenOneReadAfterItChangesAndTicksKeepComing) {
  sim::Board board;
  auto& m = board.mcu();
  std::vector<Nanos> late;
  uint32_t first = 0, last = 0;
  uint32_t ticks = 0;
  uint64_t reads = 0;
  Nanos start = 0, end = 0;
  auto r = board.call([&] {
    main_function();
    uint32_t t0 = HAL_GetTick();
    start = m.now();
    uint64_t p0 = m.progress();
    first = last = READ_REG(TIM1->CNT);
    Nanos change = m.tim1.steady_until(sim::Timer::kCnt);
    uint64_t entries = m.nvic.entries();
    while (last - first < 3000) {  // 3 ms, past three ticks of each time base
      uint32_t v = READ_REG(TIM1->CNT);
      if (v == last) continue;
      // Only the interrupt handlers' time can let a count go by unseen.
      if (m.nvic.entries() == entries) {
        ASSERT_EQ(v, last + 1) << "a count was skipped";
        late.push_back(m.now() - change);
      }
      entries = m.nvic.entries();
      last = v;
      change = m.tim1.steady_until(sim::Timer::kCnt);
    }
    end = m.now();
    reads = m.progress() - p0;
    ticks = HAL_GetTick() - t0;
  });
  ASSERT_EQ(r.reason, sim::StopReason::Returned) << r.message;
  ASSERT_GT(late.size(), 2900u);
  // One read costs 2 cycles at 48 MHz: 41 or 42 ns.
  for (Nanos l : late) ASSERT_LT(l, 42u);
  EXPECT_GE(ticks, 3u);
  EXPECT_LE(ticks, 4u);
  // The reads counted as progress are those the loop would make one by one.
  double per_read = 2e9 / 48e6;
  EXPECT_NEAR(static_cast<double>(reads), static_cast<double>(end - start) / per_read, 0.02 * reads);
}

}  // namespace
