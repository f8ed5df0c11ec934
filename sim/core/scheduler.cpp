#include "scheduler.h"

namespace sim {

void Scheduler::at(Nanos t, Action action) {
  if (t < now_) t = now_;
  queue_.push(Event{t, seq_++, std::move(action)});
}

void Scheduler::advance_to(Nanos t) {
  while (!queue_.empty() && queue_.top().at <= t) {
    // Move out before popping: the action may push new events.
    Event ev = std::move(const_cast<Event&>(queue_.top()));
    queue_.pop();
    now_ = ev.at;
    ev.action();
  }
  if (t > now_) now_ = t;
}

}  // namespace sim
