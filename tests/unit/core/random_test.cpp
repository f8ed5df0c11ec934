// The scenario's random streams: reproducible from the seed and the name
// alone, independent of each other, and drawing what they promise.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "random.h"

namespace {

std::vector<sim::Nanos> draws(sim::RandomStream s, int n = 8) {
  std::vector<sim::Nanos> out;
  for (int i = 0; i < n; ++i) out.push_back(s.uniform(0, 1'000'000'000));
  return out;
}

TEST(Random, StreamsFollowTheSeedAndTheirNameOnly) {
  sim::RandomSource one(1), again(1), two(2);
  EXPECT_EQ(draws(one.stream("modem.replies")), draws(again.stream("modem.replies")));
  EXPECT_NE(draws(one.stream("modem.replies")), draws(two.stream("modem.replies")));
  EXPECT_NE(draws(one.stream("modem.replies")), draws(one.stream("wifi.replies")));
  // A stream's draws do not depend on how many other streams were taken.
  sim::RandomStream a = one.stream("supply.key_presses");
  (void)one.stream("bme680.noise").uniform(0, 9);
  EXPECT_EQ(draws(a), draws(again.stream("supply.key_presses")));
}

TEST(Random, DrawsHaveTheirShape) {
  sim::RandomStream s(7, "shape");
  // uniform: inside its bounds, both ends reached.
  bool lo = false, hi = false;
  for (int i = 0; i < 2000; ++i) {
    sim::Nanos v = s.uniform(5, 8);
    ASSERT_GE(v, 5u);
    ASSERT_LE(v, 8u);
    lo = lo || v == 5;
    hi = hi || v == 8;
  }
  EXPECT_TRUE(lo && hi);
  EXPECT_EQ(s.uniform(3, 3), 3u);
  // exponential and gaussian: mean and spread near what was asked.
  constexpr int n = 20000;
  double sum = 0, sq = 0, gsum = 0;
  for (int i = 0; i < n; ++i) {
    sum += static_cast<double>(s.exponential(1000));
    double g = s.gaussian(2.0);
    gsum += g;
    sq += g * g;
  }
  EXPECT_NEAR(sum / n, 1000, 30);
  EXPECT_NEAR(gsum / n, 0.0, 0.05);
  EXPECT_NEAR(std::sqrt(sq / n), 2.0, 0.05);
}

}  // namespace
