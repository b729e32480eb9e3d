/*
 * Does exact decimal arithmetic on an integer coefficient and a power-of-ten exponent. Text and
 * doubles are reduced to a digit string plus an exponent and meet in from_digits. Addition,
 * comparison, division and rounding to a step bring both operands to the smaller exponent through
 * power_of_ten, then work on plain integers. Results built through the constructors are normalised
 * there, while from_digits, scaled and negation write the fields directly and must keep the normal
 * form themselves. Equality compares the two fields, so it depends on that form.
 */
#include "instrument/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace zyl::instrument {

namespace {

using Integer = Decimal::Integer;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^n for n >= 0; the powers a unit table and the usual roundings need are
// kept, the rest computed.
Integer power_of_ten(long n) {
  // Built once, on the first call, and holds 10^0 to 10^39. Callers that align operands subtract
  // the smaller exponent, so the n they pass is never negative.
  static const auto small = [] {
    std::array<Integer, 40> powers;
    powers[0] = 1;
    for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
    return powers;
  }();
  if (n < static_cast<long>(small.size())) return small[static_cast<std::size_t>(n)];
  return boost::multiprecision::pow(Integer(10), static_cast<unsigned>(n));
}

// Number of decimal digits of a positive integer.
long digit_count(const Integer& value) {
  // Zero counts as no digits, although its text would be one character long. Below, the sign is
  // removed first because str() would write a minus that counts as a digit.
  if (value.is_zero()) return 0;
  Integer magnitude = value < 0 ? Integer(-value) : value;
  return static_cast<long>(magnitude.str().size());
}

// `value` divided by 10^shift (shift > 0), rounded as asked.
Integer divide_rounded(const Integer& value, long shift, Decimal::Rounding rounding) {
  const Integer divisor = power_of_ten(shift);
  Integer quotient = value / divisor;  // toward zero
  const Integer remainder = value % divisor;
  if (remainder.is_zero() || rounding == Decimal::Rounding::toward_zero) return quotient;
  const Integer twice = (remainder < 0 ? Integer(-remainder) : remainder) * 2;
  // The sign comes from value, not from the quotient, which may already be zero: -7 divided by 10
  // gives quotient 0 and remainder -7, and must still round to -1.
  const int sign = value.sign();
  bool up = twice > divisor;
  // An exact tie. For -25 and shift 1 the quotient is -2 and twice the remainder is 10: half away
  // from zero gives -3, half even keeps -2. For -35 the quotient -3 is odd, so both give -4.
  if (twice == divisor) {
    up = rounding == Decimal::Rounding::half_away_from_zero || (quotient % 2 != 0);
  }
  if (up) quotient += sign;
  return quotient;
}

}  // namespace

Decimal::Decimal(std::int64_t whole) : coefficient_(whole) { normalise(); }

Decimal::Decimal(Integer coefficient, long exponent) : coefficient_(std::move(coefficient)), exponent_(exponent) {
  normalise();
}

void Decimal::normalise() {
  // Zero has to leave here: 0 % 10 is 0, so the loop below would never end.
  if (coefficient_.is_zero()) {
    exponent_ = 0;
    return;
  }
  while (coefficient_ % 10 == 0) {
    coefficient_ /= 10;
    ++exponent_;
  }
}

// The coefficient 1234 with exponent -1 gives 4 - 1 = 3, the digits before the point in 123.4.
long Decimal::magnitude() const { return is_zero() ? 0 : digit_count(coefficient_) + exponent_; }

Decimal Decimal::from_digits(bool negative, std::string_view digits, long exponent) {
  std::size_t first = 0;
  while (first < digits.size() && digits[first] == '0') ++first;
  std::size_t last = digits.size();
  // Dropping a trailing zero raises the exponent by one, so the value stays the same: "00120" with
  // exponent 0 becomes 12 with exponent 1. This leaves the result normalised without a call to
  // normalise().
  while (last > first && digits[last - 1] == '0') {
    --last;
    ++exponent;
  }
  for (char c : digits) {
    if (!is_digit(c)) throw std::invalid_argument("not a decimal digit: " + std::string(digits));
  }
  if (first == last) return Decimal{};
  Decimal out;
  // The leading zeros must be gone by now, since cpp_int reads a string starting with 0 as octal.
  out.coefficient_ = Integer(std::string(digits.substr(first, last - first)));
  if (negative) out.coefficient_ = -out.coefficient_;
  out.exponent_ = exponent;
  return out;
}

ParsedDecimal Decimal::parse(std::string_view text, const DecimalParseLimits& limits) {
  ParsedDecimal out;
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  std::string digits;
  long fraction = 0;
  bool any = false;
  bool too_long = false;
  auto take = [&](char d, bool after_point) {
    any = true;
    if (after_point) ++fraction;
    if (digits.empty() && d == '0') return;  // leading zeros say nothing
    // Trailing zeros are dropped below; a run far beyond the limit is not
    // kept at all.
    if (digits.size() > limits.max_digits * 4 + 16) {
      too_long = true;
      return;
    }
    digits += d;
  };
  while (pos < text.size() && is_digit(text[pos])) take(text[pos++], false);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) take(text[pos++], true);
  }
  if (!any) {
    out.error = DecimalParseError::not_a_number;
    return out;
  }
  long exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    bool exponent_negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exponent_negative = text[pos++] == '-';
    if (pos == text.size() || !is_digit(text[pos])) {
      out.error = DecimalParseError::not_a_number;
      return out;
    }
    // The cap keeps the exponent at 999999999 or less, which fits even a 32-bit long, while the
    // remaining digits are still consumed so that the syntax check covers the whole text.
    while (pos < text.size() && is_digit(text[pos])) {
      // Saturates: such an exponent is refused below anyway.
      if (exponent < 100000000) exponent = exponent * 10 + (text[pos] - '0');
      ++pos;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (pos != text.size()) {
    out.error = DecimalParseError::not_a_number;
    return out;
  }
  if (too_long) {
    out.error = DecimalParseError::too_many_digits;
    return out;
  }
  // Each digit after the point lowers the exponent by one. "1.50e3" collects 150 with two fraction
  // digits, so the exponent is 3 - 2 = 1, and from_digits turns that into 15 with exponent 2.
  const Decimal value = from_digits(negative, digits, exponent - fraction);
  if (value.is_zero()) return out;  // zero with any exponent
  if (static_cast<std::size_t>(digit_count(value.coefficient_)) > limits.max_digits) {
    out.error = DecimalParseError::too_many_digits;
    return out;
  }
  // The test needs only the digit count and the exponent, so no huge power of ten is built for a
  // refused text. With the default limit 1e299 has magnitude 300 and passes, while 1e300 has 301
  // and is refused.
  if (value.magnitude() > limits.max_magnitude || value.magnitude() < -limits.max_magnitude) {
    out.error = DecimalParseError::exponent_too_large;
    return out;
  }
  out.value = value;
  return out;
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("a decimal needs a finite number");
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (result.ec != std::errc{}) throw std::runtime_error("number too long to convert");
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = text.find('e');
  std::string digits;
  bool negative = false;
  for (char c : text.substr(0, e)) {
    if (c == '-') negative = true;
    if (is_digit(c)) digits += c;
  }
  long exponent = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  // Scientific form has one digit before the point, so the others lower the exponent: 1234.5 is
  // written 1.2345e+03, giving 12345 with exponent 3 - 4 = -1.
  return from_digits(negative, digits, exponent - static_cast<long>(digits.size() - 1));
}

Decimal Decimal::scaled(long power) const {
  Decimal out = *this;
  // Zero must keep exponent 0, or it would no longer equal other zeros.
  if (!out.is_zero()) out.exponent_ += power;
  return out;
}

Decimal Decimal::rounded(long decimals, Rounding rounding) const {
  // With no digit beyond the requested place there is nothing to round. Otherwise the shift below
  // is above zero, as divide_rounded requires: 1.005 to two places is 1005 shifted by 1, giving
  // 101 with exponent -2.
  if (is_zero() || exponent_ >= -decimals) return *this;
  return Decimal(divide_rounded(coefficient_, -decimals - exponent_, rounding), -decimals);
}

Decimal Decimal::rounded_to(const Decimal& resolution, Rounding rounding) const {
  if (resolution.is_zero() || resolution.is_negative()) throw std::invalid_argument("a resolution is above zero");
  // Count whole resolutions on a common exponent, then round the count.
  const long common = std::min(exponent_, resolution.exponent_);
  const Integer value = coefficient_ * power_of_ten(exponent_ - common);
  const Integer step = resolution.coefficient_ * power_of_ten(resolution.exponent_ - common);
  // Rounding 1.13 to 0.25 divides 113 by 25: count 4, remainder 13. Twice 13 exceeds 25, so the
  // count becomes 5 and the result 1.25.
  Integer count = value / step;
  const Integer remainder = value % step;
  if (!remainder.is_zero() && rounding != Rounding::toward_zero) {
    const Integer twice = (remainder < 0 ? Integer(-remainder) : remainder) * 2;
    bool up = twice > step;
    if (twice == step) up = rounding == Rounding::half_away_from_zero || (count % 2 != 0);
    if (up) count += value.sign();
  }
  return Decimal(count * step, common);
}

Decimal Decimal::abs() const { return is_negative() ? -*this : *this; }

std::optional<std::int64_t> Decimal::to_int64() const {
  if (is_zero()) return 0;
  // In normal form a negative exponent means a fractional part. The magnitude test comes before
  // the power is computed, so a huge exponent costs nothing; 19 digits may still overflow, hence
  // the exact range check below.
  if (exponent_ < 0 || magnitude() > 19) return std::nullopt;
  const Integer whole = coefficient_ * power_of_ten(exponent_);
  if (whole > std::numeric_limits<std::int64_t>::max() || whole < std::numeric_limits<std::int64_t>::min())
    return std::nullopt;
  return whole.convert_to<std::int64_t>();
}

double Decimal::to_double() const {
  if (is_zero()) return 0.0;
  // strtod rounds the exact decimal to the nearest double. A text with no
  // point reads the same in every locale.
  const std::string text = coefficient_.str() + "e" + std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

std::string Decimal::to_string() const {
  if (is_zero()) return "0";
  std::string digits = (is_negative() ? Integer(-coefficient_) : coefficient_).str();
  std::string out = is_negative() ? "-" : "";
  if (exponent_ >= 0) return out + digits + std::string(static_cast<std::size_t>(exponent_), '0');
  // Position of the point within the digits. For 123.4 it is 4 - 1 = 3; for 0.001 it is 1 - 3 =
  // -2, so two zeros go between the point and the digit.
  const auto point = static_cast<long>(digits.size()) + exponent_;
  if (point <= 0) return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  return out + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

Decimal::Quotient Decimal::divided_by(const Decimal& divisor) const {
  if (divisor.is_zero()) throw std::domain_error("division by zero");
  // On a common exponent the powers of ten cancel, so the integer quotient is the answer: 1
  // divided by 0.25 becomes 100 / 25, whole 4 and exact.
  const long common = std::min(exponent_, divisor.exponent_);
  const Integer numerator = coefficient_ * power_of_ten(exponent_ - common);
  const Integer denominator = divisor.coefficient_ * power_of_ten(divisor.exponent_ - common);
  return {Integer(numerator / denominator), Integer(numerator % denominator).is_zero()};
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  // Returning early also avoids aligning a large operand down to zero's exponent 0, which would
  // write out all its digits.
  if (a.is_zero()) return b;
  if (b.is_zero()) return a;
  const long common = std::min(a.exponent_, b.exponent_);
  return Decimal(a.coefficient_ * power_of_ten(a.exponent_ - common) + b.coefficient_ * power_of_ten(b.exponent_ - common),
                 common);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  // The product of two normalised coefficients may end in zeros, as 2 * 5 = 10 does; the
  // constructor strips them.
  return Decimal(a.coefficient_ * b.coefficient_, a.exponent_ + b.exponent_);
}

Decimal Decimal::operator-() const {
  Decimal out = *this;
  out.coefficient_ = -out.coefficient_;
  return out;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int sa = a.coefficient_.sign();
  const int sb = b.coefficient_.sign();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  // Same sign: a larger magnitude is further from zero. Decided without
  // aligning, so 1e300 against 1e-300 costs nothing.
  const long ma = a.magnitude();
  const long mb = b.magnitude();
  // Between negatives the order is reversed: -100 has magnitude 3 and -5 has 1, so -100 is less.
  if (ma != mb) return sa > 0 ? ma <=> mb : mb <=> ma;
  // With equal magnitudes the exponents differ by exactly the difference in digit counts, so
  // aligning only pads the shorter coefficient: 1.5 against 1.25 compares 150 with 125.
  const long common = std::min(a.exponent_, b.exponent_);
  const Integer x = a.coefficient_ * power_of_ten(a.exponent_ - common);
  const Integer y = b.coefficient_ * power_of_ten(b.exponent_ - common);
  if (x == y) return std::strong_ordering::equal;
  return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace zyl::instrument
