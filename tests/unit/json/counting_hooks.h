// Replaces the JSON writer's allocator with one that counts the bytes it
// holds, their peak at the chip's sizes, and can refuse a chosen allocation.
// It forwards to the allocator it replaced and restores it when it goes out
// of scope. It sees the firmware's requests whether installed before a board
// is built (the board's heap forwards to it then) or while the board runs
// (it forwards to the board's heap, which must see every block too).
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <stdexcept>

#include "cJSON.h"

namespace json_test {

class CountingHooks {
 public:
  CountingHooks() : saved_(global_hooks) {
    if (current_) throw std::logic_error("one CountingHooks at a time");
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
  // The most held at once at the chip's sizes, which the image's heap budget
  // counts: an item is 40 bytes there, the allocator adds an 8-byte header
  // and rounds to 8, and a reallocation holds the old and the new block at
  // once (the chip's allocator copies).
  std::size_t chip_peak() const { return chip_peak_; }

 private:
  bool refuse() { return requests_++ == fail_at_; }
  static std::size_t chip_block(std::size_t size) {
    std::size_t chip = size == sizeof(cJSON) ? 40 : size;
    return (chip + 7) / 8 * 8 + 8;
  }
  void hold(void* p, std::size_t size) {
    live_[p] = size;
    chip_held_ += chip_block(size);
    chip_peak_ = std::max(chip_peak_, chip_held_);
  }
  bool release(void* p) {
    auto it = live_.find(p);
    if (it == live_.end()) return false;
    chip_held_ -= chip_block(it->second);
    live_.erase(it);
    return true;
  }

  static void* allocate(std::size_t size) {
    auto* self = current_;
    if (self->refuse()) return nullptr;
    void* p = self->saved_.allocate(size);
    if (p) self->hold(p, size);
    return p;
  }
  static void deallocate(void* p) {
    auto* self = current_;
    if (!p) return;
    if (!self->release(p)) ++self->foreign_frees_;
    self->saved_.deallocate(p);
  }
  static void* reallocate(void* p, std::size_t size) {
    auto* self = current_;
    if (self->refuse()) return nullptr;
    self->chip_peak_ = std::max(self->chip_peak_, self->chip_held_ + chip_block(size));
    void* q = self->saved_.reallocate(p, size);
    if (!q) return nullptr;
    if (p) self->release(p);
    self->hold(q, size);
    return q;
  }

  static inline CountingHooks* current_ = nullptr;
  cJSON_Allocator saved_;
  std::map<void*, std::size_t> live_;
  long requests_ = 0;
  long fail_at_ = -1;
  long foreign_frees_ = 0;
  std::size_t chip_held_ = 0, chip_peak_ = 0;
};

}  // namespace json_test
