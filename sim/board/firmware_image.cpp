#include "board/firmware_image.h"

#include <cstddef>
#include <cstring>
#include <vector>

extern "C" {
extern char __start_fw_data[] __attribute__((weak));
extern char __stop_fw_data[] __attribute__((weak));
extern char __start_fw_bss[] __attribute__((weak));
extern char __stop_fw_bss[] __attribute__((weak));
using FwCtor = void (*)();
extern FwCtor __start_fw_init_array[] __attribute__((weak));
extern FwCtor __stop_fw_init_array[] __attribute__((weak));
}

namespace sim::firmware_image {

namespace {

// Plain byte copies: the sanitizer's redzones between globals are not ours to
// check here, and a library memcpy would be intercepted.
__attribute__((no_sanitize_address)) void copy_bytes(volatile char* dst, const volatile char* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

__attribute__((no_sanitize_address)) void zero_bytes(volatile char* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = 0;
}

std::vector<char>& pristine_data() {
  static std::vector<char> snapshot = [] {
    std::size_t n = __start_fw_data ? static_cast<std::size_t>(__stop_fw_data - __start_fw_data) : 0;
    std::vector<char> v(n);
    if (n) copy_bytes(v.data(), __start_fw_data, n);
    return v;
  }();
  return snapshot;
}

}  // namespace

void reset() {
  auto& data = pristine_data();
  if (!data.empty()) copy_bytes(__start_fw_data, data.data(), data.size());
  if (__start_fw_bss) zero_bytes(__start_fw_bss, static_cast<std::size_t>(__stop_fw_bss - __start_fw_bss));
  if (__start_fw_init_array)
    for (FwCtor* c = __start_fw_init_array; c != __stop_fw_init_array; ++c) (*c)();
}

}  // namespace sim::firmware_image
