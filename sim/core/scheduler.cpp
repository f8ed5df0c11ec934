#include "scheduler.h"

#include <algorithm>

namespace sim {

Scheduler::~Scheduler() {
  // Pool nodes destroy their callables with the pool; alarms outlive no
  // scheduler (they are members of models the scheduler's owner destroys first).
  heap_.clear();
}

Scheduler::Node* Scheduler::take_node() {
  Node* n = free_;
  if (n) {
    free_ = n->next_free;
  } else {
    n = &pool_.emplace_back();
  }
  return n;
}

void Scheduler::release(Node* n) {
  n->reset();
  n->next_free = free_;
  free_ = n;
}

void Scheduler::place(std::size_t i, const Entry& e) {
  heap_[i] = e;
}

void Scheduler::sift_up(std::size_t i, Entry e) {
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (!earlier(e, heap_[parent])) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, e);
}

void Scheduler::sift_down(std::size_t i, Entry e) {
  std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && earlier(heap_[child + 1], heap_[child])) ++child;
    if (!earlier(heap_[child], e)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, e);
}

void Scheduler::push(Nanos t, Node* n) {
  heap_.push_back(Entry{});
  sift_up(heap_.size() - 1, Entry{t, seq_++, n});
  update_next();
}

void Scheduler::remove(std::size_t i) {
  Entry last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;
  // The last entry takes the freed place and moves whichever way it must.
  if (i > 0 && earlier(last, heap_[(i - 1) / 2])) sift_up(i, last);
  else sift_down(i, last);
}

void Scheduler::run_due(Nanos t) {
  for (;;) {
    const Armed* a = armed_count_ ? &armed_[armed_count_ - 1] : nullptr;
    bool heap_first = !heap_.empty() && (!a || earlier(heap_.front(), Entry{a->at, a->seq, nullptr}));
    if (heap_first) {
      if (heap_.front().at > t) break;
      Node* n = heap_.front().node;
      now_ = heap_.front().at;
      remove(0);
      update_next();
      // The callable may schedule events of its own: its node is handed back
      // only after it returned.
      n->invoke(*n);
      release(n);
    } else {
      if (!a || a->at > t) break;
      Alarm* due = a->alarm;
      now_ = a->at;
      due->armed_ = false;
      --armed_count_;
      update_next();
      due->node_.invoke(due->node_);  // may set the alarm again
    }
  }
  if (t > now_) now_ = t;
}

void Scheduler::arm(Alarm* a, Nanos at) {
  // From the earliest end: a new setting is usually a wrap a period ahead,
  // later than the few counters about to wrap and earlier than the rest.
  // The key is given, not read back from the alarm just written.
  Armed entry{at, seq_++, a};
  a->at_ = entry.at;
  a->seq_ = entry.seq;
  std::size_t n = armed_count_++;
  Nanos earliest = n ? armed_[n - 1].at : kNever;
  std::size_t i = n;
  // The new setting has the newest sequence: every alarm set for the same
  // time or earlier goes before it.
  for (; i > 0 && armed_[i - 1].at <= at; --i) armed_[i] = armed_[i - 1];
  armed_[i] = entry;
  a->armed_ = true;
  // The earliest is the new one, or the one that was earliest before.
  Nanos heap_next = heap_.empty() ? kNever : heap_.front().at;
  Nanos alarm_next = i == n ? entry.at : earliest;
  next_ = alarm_next < heap_next ? alarm_next : heap_next;
}

void Scheduler::disarm(Alarm* a) {
  auto end = armed_.begin() + static_cast<std::ptrdiff_t>(armed_count_);
  auto at = std::find_if(armed_.begin(), end, [a](const Armed& e) { return e.alarm == a; });
  std::move(at + 1, end, at);
  --armed_count_;
  a->armed_ = false;
  update_next();
}

Scheduler::Alarm::~Alarm() {
  cancel();
  sched_.armed_.pop_back();  // one place fewer
}

void Scheduler::Alarm::set(Nanos t) {
  t = std::max(t, sched_.now_);
  if (armed_ && at_ == t) return;
  if (armed_) sched_.disarm(this);
  // A new setting orders after events already set for the same time.
  sched_.arm(this, t);
}

void Scheduler::Alarm::cancel() {
  if (armed_) sched_.disarm(this);
}

}  // namespace sim
