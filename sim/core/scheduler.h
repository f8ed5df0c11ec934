// Virtual time and the queue of things that will happen. One thread; events
// at the same instant run in the order they were scheduled, so a run is
// deterministic.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace sim {

using Nanos = uint64_t;

constexpr Nanos kNs = 1;
constexpr Nanos kUs = 1000;
constexpr Nanos kMs = 1000 * kUs;
constexpr Nanos kSec = 1000 * kMs;
constexpr Nanos kNever = UINT64_MAX;

class Scheduler {
 public:
  using Action = std::function<void()>;

  Nanos now() const { return now_; }
  Nanos next_time() const { return queue_.empty() ? kNever : queue_.top().at; }

  // Runs `action` at virtual time `at` (never earlier than now).
  void at(Nanos at, Action action);
  void after(Nanos delay, Action action) { at(now_ + delay, std::move(action)); }

  // Runs every event due at or before `t`, in time order, then sets the
  // clock to `t`. Events may schedule further events.
  void advance_to(Nanos t);

  std::size_t pending() const { return queue_.size(); }

 private:
  struct Event {
    Nanos at;
    uint64_t seq;
    Action action;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
  Nanos now_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace sim
