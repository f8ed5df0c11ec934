// Exact decimal conversion of doubles: 64-bit integer arithmetic for the
// everyday magnitudes, a small fixed-size big integer for the rest; no heap,
// a few hundred bytes of stack. The only floating-point operation is the
// read-back's one product or quotient on its short path.
#include "number_format.h"

#include <float.h>
#include <stdint.h>
#include <string.h>

namespace {

// ---- Binary form of a double ---------------------------------------------

struct Binary {
  bool negative;
  bool nan, inf;
  uint64_t mantissa;  // value = mantissa * 2^exponent, mantissa < 2^53
  int exponent;
};

uint64_t bits_of(double v) {
  uint64_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

double double_of(uint64_t b) {
  double v;
  memcpy(&v, &b, sizeof v);
  return v;
}

Binary decompose(double v) {
  uint64_t b = bits_of(v);
  Binary r{};
  r.negative = (b >> 63) != 0;
  int biased = static_cast<int>((b >> 52) & 0x7FF);
  uint64_t fraction = b & ((uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) {
    r.nan = fraction != 0;
    r.inf = fraction == 0;
  } else if (biased == 0) {
    r.mantissa = fraction;  // subnormal or zero
    r.exponent = -1074;
  } else {
    r.mantissa = fraction | (uint64_t{1} << 52);
    r.exponent = biased - 1075;
  }
  return r;
}

// ---- Big unsigned integer --------------------------------------------------

// Sized for its use: 37 words hold a double's integer part (< 2^1024) or
// its fraction times 10^9 (< 2^(1074+30)) with the decimal chunks beside
// them; 28 words the read-back comparisons (< 2^830, both sides within a
// factor two of each other).
template <int kWords>
struct BigN {
  uint32_t w[kWords];  // least significant word first
  int n;               // words in use; w[n - 1] != 0 unless n == 0

  void set(uint64_t v) {
    n = 0;
    while (v) {
      w[n++] = static_cast<uint32_t>(v);
      v >>= 32;
    }
  }
  bool zero() const { return n == 0; }
  void trim() {
    while (n > 0 && w[n - 1] == 0) --n;
  }
  // Callers keep every result below 2^(32 * kWords); the bound checks only
  // keep a mistake there from writing past the array.
  void mul(uint32_t m) {
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t t = static_cast<uint64_t>(w[i]) * m + carry;
      w[i] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    if (carry && n < kWords) w[n++] = static_cast<uint32_t>(carry);
  }
  void mul_pow5(int k) {
    for (; k >= 13; k -= 13) mul(1220703125u);  // 5^13
    uint32_t rest = 1;
    while (k-- > 0) rest *= 5;
    mul(rest);
  }
  uint32_t divmod(uint32_t d) {
    uint64_t rem = 0;
    for (int i = n - 1; i >= 0; --i) {
      uint64_t t = (rem << 32) | w[i];
      w[i] = static_cast<uint32_t>(t / d);
      rem = t % d;
    }
    trim();
    return static_cast<uint32_t>(rem);
  }
  void shift_left(int bits) {
    if (n == 0 || bits == 0) return;
    int words = bits / 32, b = bits % 32;
    int top = n + words;
    if (top >= kWords) return;
    w[top] = 0;
    for (int i = n - 1; i >= 0; --i) {
      uint64_t v = static_cast<uint64_t>(w[i]) << b;
      w[i + words + 1] |= static_cast<uint32_t>(v >> 32);
      w[i + words] = static_cast<uint32_t>(v);
    }
    for (int i = 0; i < words; ++i) w[i] = 0;
    n = top + 1;
    trim();
  }
  // Multiplies by m and returns the bits at and above `shift` (< 2^32),
  // keeping only the bits below it: one step of a fraction's expansion.
  uint32_t mul_split(uint32_t m, int shift) {
    mul(m);
    int word = shift / 32, b = shift % 32;
    uint64_t high = 0;
    for (int i = n - 1; i >= word; --i) high = (high << 32) | w[i];
    uint32_t top = static_cast<uint32_t>(high >> b);
    if (word < n) {
      w[word] &= b ? (uint32_t{1} << b) - 1 : 0;
      n = word + 1;
    }
    trim();
    return top;
  }
};

using Big = BigN<37>;
using Wide = BigN<28>;
using Small = BigN<2>;

// ---- Exact decimal digits of a non-negative double ---------------------------

// Hands out the decimal digits of |value| from the most significant integer
// digit on, then the fraction's, nine at a time from the big integer.
class DecimalDigits {
 public:
  explicit DecimalDigits(const Binary& b) {
    if (b.exponent >= 0) {
      big_.set(b.mantissa);
      big_.shift_left(b.exponent);
      while (!big_.zero()) {
        uint32_t chunk = big_.divmod(1000000000u);
        chunk_at(chunk_count_++) = chunk;
      }
      shift_ = 0;  // no fraction
    } else {
      shift_ = -b.exponent;
      uint64_t integer = shift_ >= 64 ? 0 : b.mantissa >> shift_;
      while (integer) {
        chunk_at(chunk_count_++) = static_cast<uint32_t>(integer % 1000000000u);
        integer /= 1000000000u;
      }
      big_.set(shift_ >= 64 ? b.mantissa : b.mantissa & ((uint64_t{1} << shift_) - 1));
    }
    if (chunk_count_ > 0) {
      uint32_t first = chunk_at(--chunk_count_);
      int len = 0;
      for (uint32_t t = first; t; t /= 10) ++len;
      integer_digits_ = len + 9 * chunk_count_;
      load(first, len);
    }
  }

  // Digits before the decimal point; 0 when the value is below 1.
  int integer_digits() const { return integer_digits_; }

  // For a value below 1 and above 0: skips the fraction's zeros before its
  // first significant digit and returns how many there were.
  int skip_leading_zeros() {
    int zeros = 0;
    for (;;) {
      uint32_t chunk = big_.mul_split(1000000000u, shift_);
      if (chunk == 0) {
        zeros += 9;
        continue;
      }
      load(chunk, 9);
      while (pending_[pos_] == '0') {
        ++pos_;
        ++zeros;
      }
      return zeros;
    }
  }

  int next() {
    if (pos_ == len_) refill();
    return pending_[pos_++] - '0';
  }

  // Whether every digit after the ones handed out is zero.
  bool rest_zero() const {
    for (int i = pos_; i < len_; ++i)
      if (pending_[i] != '0') return false;
    for (int i = 0; i < chunk_count_; ++i)
      if (chunk_at(i) != 0) return false;
    return big_.zero();
  }

 private:
  void load(uint32_t chunk, int len) {
    for (int i = len - 1; i >= 0; --i) {
      pending_[i] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
    len_ = len;
    pos_ = 0;
  }
  void refill() {
    if (chunk_count_ > 0)
      load(chunk_at(--chunk_count_), 9);
    else if (shift_ > 0 && !big_.zero())
      load(big_.mul_split(1000000000u, shift_), 9);
    else
      load(0, 9);
  }

  Big big_{};
  int shift_ = 0;
  // The integer part in base 10^9, least significant first, kept in the
  // top words of the big integer: a fraction uses at most 35 words and
  // leaves two; an integer loses more than 29 bits a chunk to the division
  // that makes it, so its words and its chunks never meet.
  uint32_t& chunk_at(int i) { return big_.w[36 - i]; }
  uint32_t chunk_at(int i) const { return big_.w[36 - i]; }
  int chunk_count_ = 0;
  int integer_digits_ = 0;
  char pending_[9] = {};
  int len_ = 0, pos_ = 0;
};

// Rounds the digits d[0..count) half to even, given the next digit and
// whether anything non-zero follows it. Returns true when the carry ran off
// the front (all nines): the digits are then "100..." and one longer in value.
bool round_digits(char* d, int count, int next, bool sticky) {
  int last = count > 0 ? d[count - 1] - '0' : 0;
  bool up = next > 5 || (next == 5 && (sticky || (last & 1)));
  if (!up) return false;
  for (int i = count - 1; i >= 0; --i) {
    if (d[i] != '9') {
      ++d[i];
      return false;
    }
    d[i] = '0';
  }
  return true;
}

// ---- Output ------------------------------------------------------------------

struct Writer {
  char* out;
  size_t size;
  size_t length = 0;

  void put(char c) {
    if (length + 1 < size) out[length] = c;
    ++length;
  }
  void put(const char* s, int n) {
    for (int i = 0; i < n; ++i) put(s[i]);
  }
  void repeat(char c, int n) {
    for (int i = 0; i < n; ++i) put(c);
  }
  int finish() {
    if (size > 0) out[length < size ? length : size - 1] = '\0';
    return static_cast<int>(length);
  }
};

// Sign and the texts of NaN and infinity; true when the value is finite.
bool put_sign_or_special(Writer& w, const Binary& b) {
  if (b.negative) w.put('-');
  if (b.nan) w.put("nan", 3);
  if (b.inf) w.put("inf", 3);
  return !b.nan && !b.inf;
}

// The value rounded to `precision` significant digits: the digits and the
// decimal exponent of the first one.
struct Significant {
  char digits[kFormatMaxPrecision];
  int count;
  int exponent;
};

// The short path for the values a logger prints, about 2^-8 up to 2^64:
// the integer part fits 64 bits and the fraction at most 60, so that each
// fraction digit is one 64-bit product (frac * 10 < 2^64) and the digits,
// the next one and whether anything follows are exact without the big
// integer. False, with nothing done, for other values.
constexpr int kShortFractionBits = 60;
constexpr int kShortIntegerShift = 11;  // 2^53 << 11 = 2^64

bool short_significant_digits(const Binary& b, Significant& s) {
  uint64_t integer, frac = 0, mask = 0;
  int shift = 0;
  if (b.exponent >= 0) {
    if (b.exponent > kShortIntegerShift) return false;
    integer = b.mantissa << b.exponent;
  } else {
    shift = -b.exponent;
    if (shift > kShortFractionBits) return false;
    mask = (uint64_t{1} << shift) - 1;
    integer = b.mantissa >> shift;
    frac = b.mantissa & mask;
  }
  auto fraction_digit = [&] {
    frac *= 10;
    int d = static_cast<int>(frac >> shift);
    frac &= mask;
    return d;
  };
  // The integer's digits, most significant first; 32-bit division where it
  // fits (the chip has no 64-bit divide).
  char whole[20];
  int n = 0;
  for (; integer > 0xFFFFFFFFu; integer /= 10) whole[n++] = static_cast<char>('0' + integer % 10);
  for (uint32_t w = static_cast<uint32_t>(integer); w; w /= 10) whole[n++] = static_cast<char>('0' + w % 10);
  for (int i = 0; i < n / 2; ++i) {
    char t = whole[i];
    whole[i] = whole[n - 1 - i];
    whole[n - 1 - i] = t;
  }
  int next;
  bool sticky;
  int at = 0;  // digits given out so far
  if (n > 0) {
    s.exponent = n - 1;
  } else {
    // Below 1 (and at least 2^-8): at most two zeros before the first digit.
    int d, zeros = 0;
    while ((d = fraction_digit()) == 0) ++zeros;
    s.exponent = -1 - zeros;
    s.digits[at++] = static_cast<char>('0' + d);
  }
  for (; at < s.count; ++at) s.digits[at] = at < n ? whole[at] : static_cast<char>('0' + fraction_digit());
  if (s.count < n) {
    next = whole[s.count] - '0';
    sticky = frac != 0;
    for (int i = s.count + 1; i < n; ++i) sticky |= whole[i] != '0';
  } else {
    next = fraction_digit();
    sticky = frac != 0;
  }
  if (round_digits(s.digits, s.count, next, sticky)) {
    s.digits[0] = '1';
    ++s.exponent;
  }
  return true;
}

// Kept out of line, as is the comparison below: their big integers then
// share the stack instead of adding up in one frame.
__attribute__((noinline)) Significant significant_digits(const Binary& b, unsigned precision) {
  Significant s;
  s.count = static_cast<int>(precision);
  if (b.mantissa == 0) {
    memset(s.digits, '0', sizeof s.digits);
    s.exponent = 0;
    return s;
  }
  if (short_significant_digits(b, s)) return s;
  DecimalDigits source(b);
  s.exponent = source.integer_digits() > 0 ? source.integer_digits() - 1 : -1 - source.skip_leading_zeros();
  for (int i = 0; i < s.count; ++i) s.digits[i] = static_cast<char>('0' + source.next());
  int next = source.next();
  if (round_digits(s.digits, s.count, next, !source.rest_zero())) {
    s.digits[0] = '1';
    ++s.exponent;
  }
  return s;
}

unsigned clamp_precision(unsigned p) { return p > kFormatMaxPrecision ? kFormatMaxPrecision : p; }

}  // namespace

int format_fixed(char* out, size_t size, double value, unsigned decimals) {
  Writer w{out, size};
  Binary b = decompose(value);
  if (!put_sign_or_special(w, b)) return w.finish();
  int frac = static_cast<int>(clamp_precision(decimals));

  if (b.exponent >= 0 || b.mantissa == 0) {
    // A whole number: its digits are exact and nothing rounds.
    DecimalDigits source(b);
    int n = source.integer_digits();
    if (n == 0) w.put('0');
    for (int i = 0; i < n; ++i) w.put(static_cast<char>('0' + source.next()));
    if (frac > 0) w.put('.');
    w.repeat('0', frac);
    return w.finish();
  }

  // Below 2^53: at most 16 integer digits, then the decimals, rounded.
  DecimalDigits source(b);
  int whole = source.integer_digits() > 0 ? source.integer_digits() : 1;
  char d[1 + 16 + kFormatMaxPrecision];
  d[0] = '0';  // room for a carry off the front
  char* digits = d + 1;
  int count = whole + frac;
  for (int i = 0; i < count; ++i)
    digits[i] = (i == 0 && source.integer_digits() == 0) ? '0' : static_cast<char>('0' + source.next());
  int next = source.next();
  if (round_digits(digits, count, next, !source.rest_zero())) {
    digits = d;
    digits[0] = '1';
    ++whole;
  }
  w.put(digits, whole);
  if (frac > 0) w.put('.');
  w.put(digits + whole, frac);
  return w.finish();
}

int format_general(char* out, size_t size, double value, unsigned precision) {
  Writer w{out, size};
  Binary b = decompose(value);
  if (!put_sign_or_special(w, b)) return w.finish();
  int p = static_cast<int>(precision == 0 ? 1 : clamp_precision(precision));
  Significant s = significant_digits(b, static_cast<unsigned>(p));
  int x = s.exponent;

  // Without '#', trailing zeros of the fraction go, and the point with them.
  auto put_fraction = [&w](const char* f, int n) {
    while (n > 0 && f[n - 1] == '0') --n;
    if (n > 0) {
      w.put('.');
      w.put(f, n);
    }
  };

  if (x < -4 || x >= p) {
    w.put(s.digits[0]);
    put_fraction(s.digits + 1, p - 1);
    w.put('e');
    w.put(x < 0 ? '-' : '+');
    int e = x < 0 ? -x : x;
    char exp[4];
    int n = 0;
    do {
      exp[n++] = static_cast<char>('0' + e % 10);
      e /= 10;
    } while (e);
    if (n < 2) exp[n++] = '0';
    while (n > 0) w.put(exp[--n]);
  } else if (x >= 0) {
    w.put(s.digits, x + 1);
    put_fraction(s.digits + x + 1, p - 1 - x);
  } else {
    // 0.000ddd: the fraction is the leading zeros and every digit.
    char f[4 + kFormatMaxPrecision];
    int n = 0;
    for (int i = 0; i < -x - 1; ++i) f[n++] = '0';
    for (int i = 0; i < p; ++i) f[n++] = s.digits[i];
    w.put('0');
    put_fraction(f, n);
  }
  return w.finish();
}

namespace {

// A big integer of any size, read only: the comparisons take one shape.
struct View {
  const uint32_t* w;
  int n;
};

template <int kWords>
View view(const BigN<kWords>& b) {
  return {b.w, b.n};
}

int bit_length(View a) {
  if (a.n == 0) return 0;
  int bits = 32 * (a.n - 1);
  for (uint32_t top = a.w[a.n - 1]; top; top >>= 1) ++bits;
  return bits;
}

// Word j of a << k.
uint32_t shifted_word(View a, int k, int j) {
  int words = k / 32, bits = k % 32;
  int i = j - words;
  uint32_t lo = (i >= 0 && i < a.n) ? a.w[i] : 0;
  if (bits == 0) return lo;
  uint32_t below = (i - 1 >= 0 && i - 1 < a.n) ? a.w[i - 1] : 0;
  return (lo << bits) | (below >> (32 - bits));
}

// Compares a * 2^sa with b * 2^sb exactly, without building either.
int compare_scaled(View a, int sa, View b, int sb) {
  if (a.n == 0 || b.n == 0) return a.n == 0 ? (b.n == 0 ? 0 : -1) : 1;
  int a_top = bit_length(a) + sa, b_top = bit_length(b) + sb;
  if (a_top != b_top) return a_top < b_top ? -1 : 1;
  int base = sa < sb ? sa : sb;
  int ka = sa - base, kb = sb - base;  // one of them is 0
  int words = (a_top - base + 31) / 32;
  for (int j = words - 1; j >= 0; --j) {
    uint32_t x = shifted_word(a, ka, j), y = shifted_word(b, kb, j);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// r = a * m for m < 2^54, with the carry split so that nothing needs more
// than 64 bits.
void multiply(Wide& r, const Wide& a, uint64_t m) {
  uint32_t lo = static_cast<uint32_t>(m), hi = static_cast<uint32_t>(m >> 32);
  uint64_t carry = 0;
  r.n = a.n;
  for (int i = 0; i < a.n; ++i) {
    uint64_t plo = static_cast<uint64_t>(a.w[i]) * lo;
    uint64_t sum = (carry & 0xFFFFFFFFu) + (plo & 0xFFFFFFFFu);
    r.w[i] = static_cast<uint32_t>(sum);
    carry = (carry >> 32) + (plo >> 32) + (sum >> 32) + static_cast<uint64_t>(a.w[i]) * hi;
  }
  while (carry && r.n < 28) {
    r.w[r.n++] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
  r.trim();
}

// The text digits * 10^e10 against (2m + 1) * 2^(e2 - 1), the midpoint
// between the double m * 2^e2 and its successor. `scaled` holds
// digits * 5^e10 when e10 >= 0, else 5^-e10: the power of five stays on the
// side where it multiplies.
__attribute__((noinline)) int compare_with_midpoint(const Wide& scaled, uint64_t digits, int e10, uint64_t m,
                                                    int e2) {
  if (e10 >= 0) {
    Small midpoint;
    midpoint.set(2 * m + 1);
    return compare_scaled(view(scaled), e10, view(midpoint), e2 - 1);
  }
  Wide other;
  multiply(other, scaled, 2 * m + 1);
  Small small;
  small.set(digits);
  return compare_scaled(view(small), e10, view(other), e2 - 1);
}

// The powers of ten a double holds exactly.
constexpr int kExactPowers = 23;
constexpr double kPowersOfTen[kExactPowers] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// Each operation rounded to its type, not held wider (as x87 would).
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round every operation to double");

}  // namespace

double general_read_back(double value, unsigned precision) {
  Binary b = decompose(value);
  if (b.nan || b.inf || b.mantissa == 0) return value;
  int p = static_cast<int>(precision == 0 ? 1 : precision);
  if (p >= 17) return value;  // seventeen significant digits always read back exactly
  Significant s = significant_digits(b, static_cast<unsigned>(p));

  uint64_t digits = 0;
  for (int i = 0; i < p; ++i) digits = digits * 10 + static_cast<uint64_t>(s.digits[i] - '0');
  int e10 = s.exponent - (p - 1);  // text = digits * 10^e10

  // The digits and the power of ten are both doubles exactly (below 2^53,
  // at most 10^22): one product or quotient, rounded to nearest even as
  // IEEE 754 rounds every operation, is the double nearest the text.
  if (digits < (uint64_t{1} << 53) && e10 >= -kExactPowers + 1 && e10 < kExactPowers) {
    double text = static_cast<double>(digits);
    double result = e10 >= 0 ? text * kPowersOfTen[e10] : text / kPowersOfTen[-e10];
    return b.negative ? -result : result;
  }

  Wide scaled;
  scaled.set(e10 >= 0 ? digits : 1);
  scaled.mul_pow5(e10 >= 0 ? e10 : -e10);

  // Bit patterns of positive doubles order as their values, so the result
  // is the least c for which the text rounds to c or below: the text lies
  // under the midpoint above c, or on it with c even (ties to even). The
  // text is within a factor two of the value, one binade either way.
  const uint64_t kInfinity = 0x7FF0000000000000ull;
  const uint64_t kBinade = uint64_t{1} << 52;
  auto rounds_to_or_below = [&](uint64_t c) {
    if (c == kInfinity) return true;  // beyond the largest double: infinity
    Binary d = decompose(double_of(c));
    int cmp = compare_with_midpoint(scaled, digits, e10, d.mantissa, d.exponent);
    return cmp < 0 || (cmp == 0 && (c & 1) == 0);
  };
  uint64_t bits = bits_of(value) & ~(uint64_t{1} << 63);
  uint64_t lo = bits > kBinade ? bits - kBinade : 0;
  uint64_t hi = kInfinity - bits > kBinade ? bits + kBinade : kInfinity;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (rounds_to_or_below(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  uint64_t c = lo;
  double result = double_of(c);
  return b.negative ? -result : result;
}

bool within_relative_epsilon(double a, double b) {
  Binary x = decompose(a), y = decompose(b);
  if (x.nan || y.nan) return false;
  // An infinity makes the tolerance infinite; only inf - inf (NaN) fails.
  if (x.inf || y.inf) return !(x.inf && y.inf && x.negative == y.negative);
  if (x.mantissa == 0 && y.mantissa == 0) return true;
  // Opposite signs: the difference is at least the larger magnitude.
  if (x.negative != y.negative) return false;
  // Let x be the larger magnitude.
  if (x.exponent < y.exponent || (x.exponent == y.exponent && x.mantissa < y.mantissa)) {
    Binary t = x;
    x = y;
    y = t;
  }
  // Exponents two apart or more: the larger is over twice the smaller and
  // the difference over half the larger, far beyond the tolerance.
  int gap = x.exponent - y.exponent;
  if (gap > 1) return false;
  // Within a factor four the subtraction is exact where it matters: either
  // the values are within a factor two (exact by Sterbenz) or the difference
  // is over half the larger anyway.
  uint64_t diff = (x.mantissa << gap) - y.mantissa;  // in units of 2^y.exponent
  int tol_exponent = x.exponent - 52;
  if (tol_exponent >= -1074) {
    // tolerance = x.mantissa * 2^(x.exponent - 52), exact; compare in units
    // of 2^y.exponent: diff <= x.mantissa * 2^gap / 2^52.
    return diff <= (x.mantissa << gap) >> 52;
  }
  // The product underflows: rounded to a multiple of 2^-1074, half to even
  // (1 <= k <= 52, as x.exponent >= -1074).
  int k = -1074 - tol_exponent;
  uint64_t tol = x.mantissa >> k;
  uint64_t rest = x.mantissa & ((uint64_t{1} << k) - 1), half = uint64_t{1} << (k - 1);
  if (rest > half || (rest == half && (tol & 1))) ++tol;
  // diff * 2^(y.exponent + 1074) <= tol, both in units of 2^-1074.
  int s = y.exponent + 1074;
  if (s >= 64 || diff > (~uint64_t{0} >> s)) return diff == 0;
  return (diff << s) <= tol;
}
