// Decimal text of doubles exactly as the C library's printf writes it for
// the conversions the firmware uses, so that the chip image needs neither
// the library's floating-point printf nor strtod.
//
// Digits come from the exact binary value and are rounded half to even at
// the last printed digit (as glibc does); a negative sign is kept on values
// that round to zero and on negative zero; NaN and infinity print as "nan",
// "-nan", "inf", "-inf".
//
// Each formatter returns the length of the whole text, as snprintf does, and
// writes at most size - 1 characters and a terminator (nothing when size is
// 0). A field width is not offered: the firmware's only width is 1, which a
// number's text always fills.
#pragma once

#include <stddef.h>

// Longest precision the formatters print digit by digit; larger requests are
// served at this precision.
constexpr unsigned kFormatMaxPrecision = 20;

// "%.<decimals>f"; "%f" is decimals 6.
int format_fixed(char* out, size_t size, double value, unsigned decimals);

// "%.<precision>g" (and "%1.<precision>g"); precision 0 counts as 1.
int format_general(char* out, size_t size, double value, unsigned precision);

// The double that the text of format_general(value, precision) reads back
// as, rounded to nearest with ties to even (what strtod returns for it, inf
// beyond the largest double); NaN, infinities and zeros come back unchanged.
double general_read_back(double value, unsigned precision);

// |a - b| <= max(|a|, |b|) * DBL_EPSILON, with the result that expression
// has in double arithmetic (rounded subtraction and product, NaN never
// within, an infinity within of any finite value), computed on the bits so
// that it needs no floating-point arithmetic.
bool within_relative_epsilon(double a, double b);
