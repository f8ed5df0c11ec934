#include "random.h"

#include <cmath>
#include <numbers>

namespace sim {

namespace {

// FNV-1a: a fixed hash of the stream's name (std::hash may differ between
// library versions).
uint64_t name_hash(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

RandomStream::RandomStream(uint64_t seed, std::string_view name) {
  uint64_t h = name_hash(name);
  std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(h), uint32_t(h >> 32)};
  engine_.seed(seq);
}

double RandomStream::unit() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

Nanos RandomStream::uniform(Nanos lo, Nanos hi) {
  if (hi <= lo) return lo;
  auto span = static_cast<unsigned __int128>(hi - lo) + 1;
  // Multiply-shift: the bias is below 2^-64 * span, far below anything a
  // run could show.
  return lo + static_cast<Nanos>((span * engine_()) >> 64);
}

Nanos RandomStream::exponential(Nanos mean) {
  double u = unit();
  return static_cast<Nanos>(-std::log1p(-u) * static_cast<double>(mean));
}

double RandomStream::gaussian(double sd) {
  // Box-Muller; the second value is dropped to keep each draw one call.
  double u1 = 1.0 - unit(), u2 = unit();
  return sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace sim
