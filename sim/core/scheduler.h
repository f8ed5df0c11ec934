// Virtual time and the queue of things that will happen. One thread; events
// at the same instant run in the order they were scheduled, so a run is
// deterministic.
//
// One-shot events are a binary heap of small entries (time, sequence, node).
// A one-shot event's callable lives in a node taken from a pool that is
// reused, and is constructed in place there, so scheduling allocates nothing
// once the pool has grown to the run's need (callables larger than a node's
// buffer go to the heap). An Alarm is a node a model owns for its whole life,
// kept, while armed, in a short list beside the heap: setting it again
// changes its time in place. Both kinds share one sequence, so the order is
// the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

using Nanos = uint64_t;

constexpr Nanos kNs = 1;
constexpr Nanos kUs = 1000;
constexpr Nanos kMs = 1000 * kUs;
constexpr Nanos kSec = 1000 * kMs;
constexpr Nanos kNever = UINT64_MAX;

class Scheduler {
  struct Node {
    static constexpr std::size_t kInline = 48;
    alignas(std::max_align_t) unsigned char buf[kInline];
    void (*invoke)(Node&) = nullptr;
    void (*destroy)(Node&) = nullptr;
    Node* next_free = nullptr;

    Node() = default;
    ~Node() { reset(); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    template <class F>
    void emplace(F&& f) {
      using Fn = std::decay_t<F>;
      if constexpr (sizeof(Fn) <= kInline && alignof(Fn) <= alignof(std::max_align_t)) {
        new (buf) Fn(std::forward<F>(f));
        invoke = [](Node& n) { (*std::launder(reinterpret_cast<Fn*>(n.buf)))(); };
        destroy = [](Node& n) { std::launder(reinterpret_cast<Fn*>(n.buf))->~Fn(); };
      } else {
        *reinterpret_cast<Fn**>(buf) = new Fn(std::forward<F>(f));
        invoke = [](Node& n) { (**reinterpret_cast<Fn**>(n.buf))(); };
        destroy = [](Node& n) { delete *reinterpret_cast<Fn**>(n.buf); };
      }
    }
    void reset() {
      if (destroy) destroy(*this);
      destroy = nullptr;
      invoke = nullptr;
    }
  };

 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Nanos now() const { return now_; }
  Nanos next_time() const { return next_; }

  // Runs `action` at virtual time `at` (never earlier than now).
  // A one-shot event cannot be withdrawn: a model that needs to move or
  // drop an event uses an Alarm.
  template <class F>
  void at(Nanos t, F&& action) {
    Node* n = take_node();
    n->emplace(std::forward<F>(action));
    push(std::max(t, now_), n);
  }
  template <class F>
  void after(Nanos delay, F&& action) {
    at(now_ + delay, std::forward<F>(action));
  }

  // Runs every event due at or before `t`, in time order, then sets the
  // clock to `t`. Events may schedule further events.
  void advance_to(Nanos t) {
    if (next_time() > t) {
      if (t > now_) now_ = t;
      return;
    }
    run_due(t);
  }

  // Sets the clock to `t`, which is not before now and before the next
  // event: nothing falls due.
  void move_to(Nanos t) { now_ = t; }

  // Events still to run.
  std::size_t pending() const { return heap_.size() + armed_count_; }

  // A model's own recurring event: one callable, set to a new time as often
  // as needed without allocating. Alarms are few (about six armed at a time)
  // and fire often (every counter's wrap): the armed ones are kept apart
  // from the heap, in a short list sorted latest first, so the earliest is
  // its last member and firing takes it off the end.
  class Alarm {
   public:
    template <class F>
    Alarm(Scheduler& sched, F&& action) : sched_(sched) {
      node_.emplace(std::forward<F>(action));
      sched_.armed_.emplace_back();
    }
    ~Alarm();
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    // Fires at `t` (never earlier than now) instead of any earlier setting.
    void set(Nanos t);
    void cancel();
    bool armed() const { return armed_; }
    Nanos when() const { return armed_ ? at_ : kNever; }

   private:
    friend class Scheduler;
    Scheduler& sched_;
    Node node_;
    bool armed_ = false;
    Nanos at_ = kNever;
    uint64_t seq_ = 0;
  };

 private:
  struct Entry {
    Nanos at;
    uint64_t seq;
    Node* node;
  };
  static bool earlier(const Entry& a, const Entry& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; }

  Node* take_node();
  void release(Node* n);
  void push(Nanos t, Node* n);
  void remove(std::size_t i);
  void place(std::size_t i, const Entry& e);
  void sift_up(std::size_t i, Entry e);
  void sift_down(std::size_t i, Entry e);
  void run_due(Nanos t);
  // Into and out of the armed list, which stays sorted.
  void arm(Alarm* a, Nanos at);  // after events already set for the same time
  void disarm(Alarm* a);
  // An armed alarm with its key beside it, so the list is sorted without
  // visiting the alarms themselves.
  struct Armed {
    Nanos at;
    uint64_t seq;
    Alarm* alarm;
  };
  // The next time from both kinds.
  void update_next() {
    Nanos heap_next = heap_.empty() ? kNever : heap_.front().at;
    Nanos alarm_next = armed_count_ ? armed_[armed_count_ - 1].at : kNever;
    next_ = alarm_next < heap_next ? alarm_next : heap_next;
  }

  std::vector<Entry> heap_;  // min-heap on (at, seq)
  std::deque<Node> pool_;    // stable addresses
  Node* free_ = nullptr;
  Nanos now_ = 0;
  Nanos next_ = kNever;  // the next event's time: the processor compares it on every access
  // The armed alarms by (time, sequence), latest first, in the first
  // armed_count_ places: there is a place for every alarm that exists, so
  // arming one never allocates.
  std::vector<Armed> armed_;
  std::size_t armed_count_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace sim
