// Replaces the JSON writer's allocator with one that counts the bytes it
// holds and can refuse a chosen allocation. Restores the previous allocator
// when it goes out of scope. Install it inside a board run when the board is
// involved: building a board restores the firmware's globals.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <map>

#include "cJSON.h"

namespace json_test {

class CountingHooks {
 public:
  CountingHooks() : saved_(global_hooks) {
    current_ = this;
    global_hooks = {&allocate, &deallocate, &reallocate};
  }
  ~CountingHooks() {
    global_hooks = saved_;
    current_ = nullptr;
  }
  CountingHooks(const CountingHooks&) = delete;
  CountingHooks& operator=(const CountingHooks&) = delete;

  std::size_t bytes_held() const {
    std::size_t n = 0;
    for (auto& [p, size] : live_) n += size;
    return n;
  }
  std::size_t blocks_held() const { return live_.size(); }
  // Allocation requests so far (allocate and reallocate alike).
  long requests() const { return requests_; }
  // Refuse the request with this number (0-based), or none when negative.
  void fail_request(long n) { fail_at_ = n; }
  // Bytes freed that were never handed out here.
  long foreign_frees() const { return foreign_frees_; }

 private:
  bool refuse() { return requests_++ == fail_at_; }

  static void* allocate(std::size_t size) {
    auto* self = current_;
    if (self->refuse()) return nullptr;
    void* p = std::malloc(size);
    if (p) self->live_[p] = size;
    return p;
  }
  static void deallocate(void* p) {
    auto* self = current_;
    if (!p) return;
    if (self->live_.erase(p) == 0) ++self->foreign_frees_;
    std::free(p);
  }
  static void* reallocate(void* p, std::size_t size) {
    auto* self = current_;
    if (self->refuse()) return nullptr;
    void* q = std::realloc(p, size);
    if (!q) return nullptr;
    if (p) self->live_.erase(p);
    self->live_[q] = size;
    return q;
  }

  static inline CountingHooks* current_ = nullptr;
  cJSON_Allocator saved_;
  std::map<void*, std::size_t> live_;
  long requests_ = 0;
  long fail_at_ = -1;
  long foreign_frees_ = 0;
};

}  // namespace json_test
