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
  e.node->pos = i;
  if (i == 0) next_ = e.at;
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
}

void Scheduler::remove(std::size_t i) {
  heap_[i].node->pos = kNowhere;
  Entry last = heap_.back();
  heap_.pop_back();
  if (heap_.empty()) next_ = kNever;
  if (i == heap_.size()) return;
  // The last entry takes the freed place and moves whichever way it must.
  if (i > 0 && earlier(last, heap_[(i - 1) / 2])) sift_up(i, last);
  else sift_down(i, last);
}

void Scheduler::run_due(Nanos t) {
  while (!heap_.empty() && heap_.front().at <= t) {
    Node* n = heap_.front().node;
    now_ = heap_.front().at;
    remove(0);
    // The callable may schedule events of its own (an alarm may set itself
    // again): a pool node is handed back only after it returned.
    n->invoke(*n);
    if (n->pooled) release(n);
  }
  if (t > now_) now_ = t;
}

void Scheduler::Alarm::set(Nanos t) {
  t = std::max(t, sched_.now_);
  if (!armed()) {
    sched_.push(t, &node_);
    return;
  }
  std::size_t i = node_.pos;
  Entry e = sched_.heap_[i];
  if (e.at == t) return;
  // A new setting orders after events already set for the same time.
  e.at = t;
  e.seq = sched_.seq_++;
  if (i > 0 && earlier(e, sched_.heap_[(i - 1) / 2])) sched_.sift_up(i, e);
  else sched_.sift_down(i, e);
}

void Scheduler::Alarm::cancel() {
  if (armed()) sched_.remove(node_.pos);
}

}  // namespace sim
