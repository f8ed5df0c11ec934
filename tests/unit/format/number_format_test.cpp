// Our number formatter against the host C library, byte for byte: seeded
// tables of a million values per conversion (random bit patterns over the
// whole double range, everyday readings, exact decimal ties, edge values),
// and the read-back of the general form against strtod.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "number_format.h"

namespace {

constexpr int kValuesPerFormat = 1'000'000;

double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

const std::vector<double>& edge_values() {
  static const std::vector<double> values = [] {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v = {
        0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 2.5, -2.5, 0.25, 0.125, 0.375, 9.5, 0.05, 0.15, 0.25, 0.35, 0.45,
        0.95, 0.995, 9.995, 99.95, 999.5, 9999.5, 0.9999995, 9.9999995, 999999.5, 1e-5, 1e-4, 9.9995e-5,
        0.00012345, 123456.0, 1234567.0, 1e15, 1e16, 1e17, 1e22, 1e23, 9007199254740992.0,
        9007199254740993.0, 4503599627370495.5, 4503599627370496.0, 2147483647.0, 2147483648.0, -2147483649.0,
        3e9, 25.0, 25.37f, 3.7f, 101.325, 12345.6, 223.234567, 101.32f, 65535.0, DBL_MAX, -DBL_MAX, DBL_MIN,
        -DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_EPSILON, 1.7976931348623157e308, 2.2250738585072009e-308,
        inf, -inf, nan, -nan, FLT_MAX, FLT_MIN, 1e300, 1e-300, 5e-324, 1e-320, 0.1, 0.2, 0.3, 0.7, 1.0 / 3,
        2.0 / 3, 1e-7, 5e-7, 4.9999999999999996e-7, 5.0000000000000001e-7, 0.0000005, 0.00000049999999,
        -0.0000004, -0.004, -0.0049, -0.005, -0.05, 0.045, 0.055, 1.0005, 1.00049999};
    // Every double next to a power of ten and next to a power of two.
    for (int e = -310; e <= 308; ++e) {
      double p = std::pow(10.0, e);
      for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, inf)}) v.push_back(x);
    }
    for (int e = -1074; e <= 1023; e += 7) v.push_back(std::ldexp(1.0, e));
    // Where the 64-bit short path hands over to the big integer: fractions
    // of 60 and 61 bits (values near 2^-8), integers near 2^64.
    for (int e : {-9, -8, -7, 63, 64, 65}) {
      double p = std::ldexp(1.0, e);
      for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, inf), 3 * p, 0.999 * p}) v.push_back(x);
    }
    return v;
  }();
  return values;
}

// A million values for one conversion: edges, random bit patterns over the
// whole range, everyday magnitudes, and exact ties at the printed digit.
std::vector<double> value_table(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> v = edge_values();
  v.reserve(kValuesPerFormat + v.size());
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> decade(-8, 8);
  std::uniform_int_distribution<int> small_int(-2000000, 2000000);
  std::uniform_int_distribution<int> shift(1, 12);
  std::uniform_int_distribution<int> near(-2, 2);
  while (v.size() < static_cast<size_t>(kValuesPerFormat)) {
    switch (v.size() % 5) {
      case 0:
      case 1:
        v.push_back(from_bits(rng()));
        break;
      case 2:
        v.push_back(unit(rng) * std::pow(10.0, decade(rng)));
        break;
      case 3:  // k / 2^n: exact binary fractions, many of them decimal ties
        v.push_back(std::ldexp(static_cast<double>(small_int(rng)), -shift(rng)));
        break;
      default: {  // a short decimal and its neighbours, as sensors give them
        double d = static_cast<double>(small_int(rng)) * std::pow(10.0, decade(rng) / 2 - 3);
        for (int k = near(rng); k != 0; k += (k > 0 ? -1 : 1)) d = std::nextafter(d, k > 0 ? INFINITY : -INFINITY);
        v.push_back(d);
      }
    }
  }
  return v;
}

std::string library(const char* format, double d) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, format, d);
  EXPECT_LT(n, static_cast<int>(sizeof buf));
  return std::string(buf, static_cast<size_t>(n));
}

template <class Format>
std::string ours(Format format, double d) {
  char buf[512];
  int n = format(buf, sizeof buf, d);
  EXPECT_EQ(std::strlen(buf), static_cast<size_t>(n));
  return std::string(buf, static_cast<size_t>(n));
}

struct Conversion {
  const char* name;
  const char* printf_format;
  int (*format)(char*, size_t, double);
};
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.printf_format; }

int fixed1(char* o, size_t n, double d) { return format_fixed(o, n, d, 1); }
int fixed2(char* o, size_t n, double d) { return format_fixed(o, n, d, 2); }
int fixed6(char* o, size_t n, double d) { return format_fixed(o, n, d, 6); }
int general3(char* o, size_t n, double d) { return format_general(o, n, d, 3); }
int general4(char* o, size_t n, double d) { return format_general(o, n, d, 4); }

class MatchesLibrary : public ::testing::TestWithParam<Conversion> {};

TEST_P(MatchesLibrary, OverAMillionValues) {
  const Conversion& c = GetParam();
  int failures = 0;
  for (double d : value_table(std::hash<std::string>{}(c.printf_format))) {
    std::string want = library(c.printf_format, d), got = ours(c.format, d);
    if (want != got && ++failures <= 10)
      ADD_FAILURE() << c.printf_format << " of " << std::hexfloat << d << std::defaultfloat << " (" << d
                    << "): library \"" << want << "\", ours \"" << got << "\"";
  }
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Conversions, MatchesLibrary,
                         ::testing::Values(Conversion{"fixed1", "%.1f", fixed1}, Conversion{"fixed2", "%.2f", fixed2},
                                           Conversion{"fixed6", "%f", fixed6},
                                           Conversion{"general3", "%1.3g", general3},
                                           Conversion{"general4", "%1.4g", general4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A short buffer takes what fits and a terminator; the result is the whole
// length, as snprintf's.
TEST(NumberFormat, TruncatesAsSnprintf) {
  struct Case {
    double value;
    size_t size;
  };
  const Case cases[] = {{223.234567, 5}, {-0.004, 3}, {9.9999996, 4}, {1e300, 40}, {12345.6, 1}, {101.32, 6}};
  for (const Case& c : cases) {
    for (const Conversion& conv : {Conversion{"fixed6", "%f", fixed6}, Conversion{"fixed2", "%.2f", fixed2},
                                       Conversion{"general4", "%1.4g", general4}}) {
      char want[64], got[64];
      std::memset(want, 'x', sizeof want);
      std::memset(got, 'x', sizeof got);
      int n_want = std::snprintf(want, c.size, conv.printf_format, c.value);
      int n_got = conv.format(got, c.size, c.value);
      EXPECT_EQ(n_got, n_want) << conv.printf_format << " " << c.value << " in " << c.size;
      EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << conv.printf_format << " " << c.value << " in " << c.size;
    }
  }
  EXPECT_EQ(format_fixed(nullptr, 0, 3.25, 2), 4);
}

// The JSON writer's read-back: what strtod makes of the "%1.3g" text, found
// without strtod, over values on and around three-digit decimals.
TEST(NumberFormat, ReadBackMatchesStrtod) {
  std::mt19937_64 rng(3);
  std::vector<double> values = edge_values();
  std::uniform_int_distribution<int> mantissa(100, 999), exponent(-330, 310), near(-3, 3);
  // A tenth of the million: each value takes some fifty exact comparisons.
  while (values.size() < static_cast<size_t>(kValuesPerFormat / 10)) {
    if (values.size() % 2) {
      values.push_back(from_bits(rng()));
      continue;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%de%d", mantissa(rng), exponent(rng));
    double d = std::strtod(text, nullptr);
    for (int k = near(rng); k != 0; k += (k > 0 ? -1 : 1)) d = std::nextafter(d, k > 0 ? INFINITY : -INFINITY);
    values.push_back(d);
  }
  // Texts that lie exactly halfway between two doubles (an odd 54-bit
  // M * 5^E): ties go to the even significand.
  for (int e = 15; e <= 25; ++e) {
    for (unsigned m = 101; m <= 9999; m += 2) {
      unsigned __int128 odd = m;
      for (int i = 0; i < e; ++i) odd *= 5;
      if (odd >> 53 != 1) continue;
      char text[32];
      std::snprintf(text, sizeof text, "%ue%d", m, e);
      double d = std::strtod(text, nullptr);
      for (double x : {d, std::nextafter(d, 0.0), std::nextafter(d, INFINITY)}) values.push_back(x);
    }
  }
  int failures = 0;
  for (double d : values) {
    for (unsigned precision : {3u, 4u}) {
      char text[64];
      std::snprintf(text, sizeof text, "%1.*g", static_cast<int>(precision), d);
      double want = std::strtod(text, nullptr), got = general_read_back(d, precision);
      bool same = std::memcmp(&want, &got, sizeof want) == 0 || (std::isnan(want) && std::isnan(got));
      if (!same && ++failures <= 10)
        ADD_FAILURE() << text << " of " << std::hexfloat << d << ": strtod " << want << ", ours " << got;
    }
  }
  EXPECT_EQ(failures, 0);
}

// The JSON writer's closeness rule on the bits against the same expression
// in double arithmetic: neighbours a few units apart, binade edges,
// subnormals, zeros, infinities, NaN and random pairs.
TEST(NumberFormat, RelativeEpsilonAsInDoubleArithmetic) {
  auto reference = [](double a, double b) {
    double larger = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
    return std::fabs(a - b) <= larger * DBL_EPSILON;
  };
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> step(-4, 4);
  std::vector<double> bases = edge_values();
  for (int i = 0; i < 200000; ++i) bases.push_back(from_bits(rng()));
  for (int e = -1074; e <= -1000; ++e) bases.push_back(std::ldexp(1.0, e));
  int failures = 0;
  auto check = [&](double a, double b) {
    if (reference(a, b) != within_relative_epsilon(a, b) && ++failures <= 10)
      ADD_FAILURE() << std::hexfloat << a << " and " << b << ": expected " << reference(a, b);
  };
  for (double a : bases) {
    check(a, from_bits(rng()));
    check(a, -a);
    for (int k = -4; k <= 4; ++k) {
      double b = a;
      for (int i = 0; i < (k < 0 ? -k : k); ++i) b = std::nextafter(b, k < 0 ? -INFINITY : INFINITY);
      check(a, b);
      check(b, a);
    }
    double c = a;
    for (int i = step(rng); i != 0; i += (i > 0 ? -1 : 1)) c = std::nextafter(c, 0.0);
    check(a, c);
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
