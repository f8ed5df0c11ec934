// The scenario's random choices. One source per board, seeded from the
// scenario's run.seed; each user (a model, a fault kind) draws from its own
// stream, derived from the seed and the stream's name only, so adding a
// stream never shifts the draws of another. The draws are computed here from
// the raw 64-bit engine output (not with the standard library's
// distributions, whose results differ between library versions), so a seed
// gives the same run everywhere.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>

#include "scheduler.h"

namespace sim {

class RandomStream {
 public:
  RandomStream() : RandomStream(0, "") {}
  RandomStream(uint64_t seed, std::string_view name);

  // Uniform in [0, 1).
  double unit();
  // Uniform in [lo, hi] (hi >= lo).
  Nanos uniform(Nanos lo, Nanos hi);
  // Exponentially distributed with this mean: the gaps between events that
  // come at random at a steady average rate.
  Nanos exponential(Nanos mean);
  // Normally distributed, mean 0.
  double gaussian(double sd);

 private:
  std::mt19937_64 engine_;
};

class RandomSource {
 public:
  explicit RandomSource(uint64_t seed) : seed_(seed) {}
  uint64_t seed() const { return seed_; }
  RandomStream stream(std::string_view name) const { return RandomStream(seed_, name); }

 private:
  uint64_t seed_;
};

}  // namespace sim
