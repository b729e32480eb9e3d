#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

namespace zyl::instrument {

// Why a text is not a number.
enum class DecimalParseError { none, not_a_number, too_many_digits, exponent_too_large };

// What a text may hold: significant digits of the coefficient (leading and
// trailing zeros do not count) and the decimal magnitude (digits before the
// point once written out; negative for 0.000x). Beyond them a text is
// refused before any arithmetic, so parsing costs time linear in the text.
struct DecimalParseLimits {
  std::size_t max_digits = 64;
  int max_magnitude = 300;
};

struct ParsedDecimal;

// An exact decimal number: coefficient * 10^exponent, the coefficient an
// integer of any size. The one decimal type of the system, for every value
// that must be exactly what was typed or written: a SCPI number, an
// operator's MHz entry turned into hertz, a sweep span divided by its step.
// A double is taken as the decimal of its shortest round-trip text, so 0.1
// is one tenth, not the binary value nearest to it.
//
// Values are kept normalised (no trailing zeros in the coefficient, zero
// with exponent 0), so equal numbers have equal representations.
class Decimal {
 public:
  using Integer = boost::multiprecision::cpp_int;

  enum class Rounding {
    half_away_from_zero,  // 2.5 -> 3, -2.5 -> -3: what an operator expects
    half_even,            // 2.5 -> 2, 3.5 -> 4
    toward_zero,
  };

  Decimal() = default;
  explicit Decimal(std::int64_t whole);
  Decimal(Integer coefficient, long exponent);

  // The whole text: an optional sign, digits with an optional point (at
  // least one digit on either side: "5", "5.", ".5"), an optional exponent
  // ("e" or "E", optional sign, digits). Nothing else, no blanks.
  static ParsedDecimal parse(std::string_view text, const DecimalParseLimits& limits = {});
  // Decimal digits (no sign, no point; leading zeros allowed) times 10^exponent.
  // The caller has checked them; throws std::invalid_argument on a non-digit.
  static Decimal from_digits(bool negative, std::string_view digits, long exponent);
  // The shortest round-trip text of a finite double; throws
  // std::invalid_argument for infinities and NaN.
  static Decimal from_double(double value);

  const Integer& coefficient() const { return coefficient_; }
  long exponent() const { return exponent_; }
  bool is_zero() const { return coefficient_.is_zero(); }
  bool is_negative() const { return coefficient_.sign() < 0; }
  bool is_whole() const { return exponent_ >= 0 || is_zero(); }
  // Digits before the point when written out (1 for 5, 3 for 123.4, -2 for
  // 0.001); 0 for zero.
  long magnitude() const;

  // The value times 10^power (a unit multiplier: 1.5 GHz is 1.5 scaled by 9).
  Decimal scaled(long power) const;
  // Rounded to `decimals` places (negative: to tens, hundreds, ...).
  Decimal rounded(long decimals, Rounding rounding = Rounding::half_away_from_zero) const;
  // Rounded to a whole multiple of `resolution` (positive), e.g. a power to
  // its 0.25 dB step.
  Decimal rounded_to(const Decimal& resolution, Rounding rounding = Rounding::half_away_from_zero) const;
  Decimal abs() const;

  // The whole value when it is whole and fits 64 bits.
  std::optional<std::int64_t> to_int64() const;
  // The double nearest to the exact value (ties to even); beyond the range
  // of doubles an infinity or a zero of the right sign.
  double to_double() const;
  // Plain notation without an exponent: "22000000000", "-0.25", "0".
  std::string to_string() const;

  // The quotient of two decimals as a whole number toward zero, and whether
  // the division leaves no remainder. Throws std::domain_error for a zero
  // divisor.
  struct Quotient {
    Integer whole;
    bool exact = false;
  };
  Quotient divided_by(const Decimal& divisor) const;

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal operator-() const;

  friend bool operator==(const Decimal& a, const Decimal& b) = default;
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  void normalise();

  Integer coefficient_ = 0;
  long exponent_ = 0;
};

struct ParsedDecimal {
  Decimal value;
  DecimalParseError error = DecimalParseError::none;
  explicit operator bool() const { return error == DecimalParseError::none; }
};

}  // namespace zyl::instrument
