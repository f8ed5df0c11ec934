#include "board/firmware_heap.h"

#include <stdexcept>

namespace sim {

FirmwareHeap::FirmwareHeap() : below_(global_hooks) {
  if (current_) throw std::logic_error("one firmware heap at a time");
  current_ = this;
  live_.reserve(128);  // a document's items and its text, without rehashing on the publish path
}

FirmwareHeap::~FirmwareHeap() {
  for (void* p : live_) below_.deallocate(p);
  global_hooks = below_;
  current_ = nullptr;
}

void FirmwareHeap::install() { global_hooks = {&allocate, &deallocate, &reallocate}; }

void* FirmwareHeap::allocate(std::size_t size) {
  FirmwareHeap* self = current_;
  void* p = self->below_.allocate(size);
  if (p) self->live_.insert(p);
  return p;
}

void FirmwareHeap::deallocate(void* p) {
  FirmwareHeap* self = current_;
  if (!p) return;
  self->live_.erase(p);
  self->below_.deallocate(p);
}

void* FirmwareHeap::reallocate(void* p, std::size_t size) {
  FirmwareHeap* self = current_;
  void* q = self->below_.reallocate(p, size);
  if (!q) return nullptr;  // the old block stays held
  if (q != p) {
    if (p) self->live_.erase(p);
    self->live_.insert(q);
  }
  return q;
}

}  // namespace sim
