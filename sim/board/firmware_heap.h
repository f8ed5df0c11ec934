// The heap of the firmware a board runs: the simulator stands in for the
// chip's heap under the JSON writer's allocator, the firmware's only heap user.
// It notes every block the firmware holds, so that what an abandoned firmware
// still held (a board destroyed, or a run stopped by a signal, in the middle
// of a publish) is freed with the board instead of leaking out of it.
//
// It forwards to the allocator that was installed when it was made. A test
// that installs an allocator of its own while the board exists (CountingHooks)
// must forward to the one it replaces, so both see every block: the latest
// installed sees a request first. One exists at a time, as one board does.
#pragma once

#include <cstddef>
#include <unordered_set>

#include "cJSON.h"

namespace sim {

class FirmwareHeap {
 public:
  // Remembers the allocator in place; install() puts this one in its place.
  FirmwareHeap();
  // Frees the blocks the firmware still holds and restores the allocator
  // that was in place when this was made.
  ~FirmwareHeap();
  FirmwareHeap(const FirmwareHeap&) = delete;
  FirmwareHeap& operator=(const FirmwareHeap&) = delete;

  void install();
  // Blocks taken and not yet given back.
  std::size_t blocks_held() const { return live_.size(); }

 private:
  static void* allocate(std::size_t size);
  static void deallocate(void* p);
  static void* reallocate(void* p, std::size_t size);

  static inline FirmwareHeap* current_ = nullptr;
  cJSON_Allocator below_;
  std::unordered_set<void*> live_;
};

}  // namespace sim
