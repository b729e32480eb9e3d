/*
 * Turns a caller's number or text into a double. NumericArg::to_real hands back a stored number as
 * it is and passes stored text to parse_real, which strips blanks, takes off one sign, settles inf
 * and nan by word, and checks the whole spelling before std::from_chars converts it. Text that
 * fails a spelling check yields no value, so the caller can word its own error.
 */
#include "instrument/arguments.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "instrument/parsing.hpp"

namespace zyl::instrument {

std::optional<double> NumericArg::to_real() const {
  if (const double* number = std::get_if<double>(&value_)) return *number;
  return parse_real(std::get<std::string>(value_));
}

std::optional<double> parse_real(std::string_view text) {
  const std::string trimmed = strip(text);
  std::string_view body = trimmed;
  if (body.empty()) return std::nullopt;
  bool negative = false;
  // std::from_chars accepts no leading plus, so the sign comes off here and is applied at the end.
  // A second sign, as in "--5", leaves no digit and is refused.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string word = lower(body);
  if (word == "inf" || word == "infinity") {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Digits, at most one point, at least one digit, optional exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    // An exponent mark needs a digit after it: "2e" and "2e+" are refused, "2e9" passes.
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // Same reading as the answer parser: overflow to infinity, underflow to 0.
    value = std::abs(extract_number(body));
  } else if (result.ec != std::errc{} || result.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace zyl::instrument
