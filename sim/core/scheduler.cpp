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
  ++n->gen;
  return n;
}

void Scheduler::release(Node* n) {
  n->reset();
  n->armed = false;
  ++n->gen;
  n->next_free = free_;
  free_ = n;
}

void Scheduler::push(Nanos t, Node* n) {
  n->armed = true;
  ++live_;
  heap_.push_back(Entry{t, seq_++, n, n->gen});
  std::push_heap(heap_.begin(), heap_.end(), later);
}

void Scheduler::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  heap_.pop_back();
}

void Scheduler::drop_stale() {
  while (!heap_.empty() && stale(heap_.front())) pop();
}

void Scheduler::run_due(Nanos t) {
  while (!heap_.empty() && heap_.front().at <= t) {
    Entry e = heap_.front();
    pop();
    now_ = e.at;
    --live_;
    Node* n = e.node;
    n->armed = false;
    if (n->pooled) {
      // The callable may schedule events of its own: the node is handed back
      // only after it returned.
      n->invoke(*n);
      release(n);
    } else {
      n->invoke(*n);
    }
    drop_stale();
  }
  if (t > now_) now_ = t;
}

void Scheduler::Alarm::set(Nanos t) {
  t = std::max(t, sched_.now_);
  if (node_.armed) {
    if (t == when_) return;
    --sched_.live_;
    ++node_.gen;
    node_.armed = false;
  }
  when_ = t;
  sched_.push(t, &node_);
  sched_.drop_stale();
}

void Scheduler::Alarm::cancel() {
  if (!node_.armed) return;
  --sched_.live_;
  ++node_.gen;
  node_.armed = false;
  sched_.drop_stale();
}

}  // namespace sim
