#include "instrument/parsing.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "instrument/errors.hpp"
#include "instrument/formatting.hpp"

namespace zyl::instrument {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of a number starting at `pos` (0 when none starts there):
// [+-]?\d+(\.\d+)?([eE][+-]?\d+)?
std::size_t match_number(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == digits_start) return 0;
  // The point counts only with a digit behind it, so "5." matches just "5".
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    i += 2;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < text.size() && is_digit(text[j])) ++j;
    // An exponent without digits is left out of the match: in "12E" the number is "12" and the E
    // remains as unit text.
    if (j > exp_start) i = j;
  }
  return i - pos;
}

// Converts a matched number; values beyond the double range become an
// infinity or zero, as a decimal reader would give them.
double convert(std::string_view token) {
  bool negative = false;
  // from_chars does not accept a leading plus, so the sign is taken off here and applied at the
  // end.
  if (token.front() == '+' || token.front() == '-') {
    negative = token.front() == '-';
    token.remove_prefix(1);
  }
  double value = 0.0;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars leaves value untouched in this case and does not tell too large from too small.
  if (result.ec == std::errc::result_out_of_range) {
    // Decide overflow or underflow from the decimal magnitude.
    long magnitude = 0;
    std::size_t i = 0;
    while (i < token.size() && token[i] == '0') ++i;
    std::size_t integer_digits = 0;
    while (i < token.size() && is_digit(token[i])) {
      ++integer_digits;
      ++i;
    }
    // The magnitude is the power of ten when the number is written as 0.ddd. "1e400" has one
    // integer digit plus 400, so 401 and infinity; "0.001e-400" has two zeros after the point, so
    // -2 - 400 = -402 and zero.
    magnitude = static_cast<long>(integer_digits);
    if (integer_digits == 0 && i < token.size() && token[i] == '.') {
      ++i;
      while (i < token.size() && token[i] == '0') {
        --magnitude;
        ++i;
      }
    }
    const auto e = token.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp = token.substr(e + 1);
      bool exp_negative = false;
      if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
        exp_negative = exp.front() == '-';
        exp.remove_prefix(1);
      }
      long exponent = 0;
      for (char c : exp) {
        exponent = exponent * 10 + (c - '0');
        // Stops early so that a very long exponent cannot overflow the long.
        if (exponent > 1000000) break;
      }
      magnitude += exp_negative ? -exponent : exponent;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

}  // namespace

double extract_number(std::string_view response) {
  // Trying positions from the left keeps a sign with its number: "-10.00dBm" matches at the minus,
  // before the 1 is reached.
  for (std::size_t pos = 0; pos < response.size(); ++pos) {
    const std::size_t length = match_number(response, pos);
    if (length > 0) return convert(response.substr(pos, length));
  }
  throw CommunicationError("No numeric value in response: " + quote_repr(response));
}

double numeric_answer(std::string_view response) {
  std::size_t i = 0;
  while (i < response.size() && is_space(response[i])) ++i;
  const std::size_t length = match_number(response, i);
  // Once no number is found, fits keeps all the later loops from running. For "2.5 GHZ" j moves
  // from 3 over the blank to 4 and over the letters to 7, the end of the text. For "1 2" it stops
  // at the 2, so the answer is refused.
  bool fits = length > 0;
  std::size_t j = i + length;
  while (fits && j < response.size() && is_space(response[j])) ++j;
  while (fits && j < response.size() &&
         ((response[j] >= 'A' && response[j] <= 'Z') || (response[j] >= 'a' && response[j] <= 'z'))) {
    ++j;
  }
  while (fits && j < response.size() && is_space(response[j])) ++j;
  if (!fits || j != response.size()) {
    extract_number(response);  // an answer without any number says so
    throw CommunicationError("Malformed numeric response: " + quote_repr(response));
  }
  return convert(response.substr(i, length));
}

std::int64_t round_to_integer(double value, std::string_view response) {
  // In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The
  // range test must come before the cast, which is undefined for values that do not fit.
  const double rounded = std::nearbyint(value);
  // 2^63 is the first double beyond the 64-bit range.
  if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0)
    throw CommunicationError("Numeric value out of range in response: " + quote_repr(response));
  return static_cast<std::int64_t>(rounded);
}

std::int64_t parse_revision(std::string_view response) {
  // Text around the number is accepted here, as in "Rev 6". An answer without a number leaves as
  // CommunicationError, not as UnsupportedDeviceError.
  const double number = extract_number(response);
  const double rounded = std::nearbyint(number);
  // The test is on the rounded value, so -0.4 passes as revision 0 while -1 is refused.
  if (!(rounded >= 0) || !std::isfinite(rounded) || rounded >= 9223372036854775808.0)
    throw UnsupportedDeviceError("Invalid hardware revision: " + quote_repr(response));
  return static_cast<std::int64_t>(rounded);
}

std::string strip(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string strip_line(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string collapse_white_space(std::string_view text) {
  std::string words;
  bool blank = false;
  for (char c : text) {
    if (is_space(c)) {
      blank = !words.empty();
      continue;
    }
    if (blank) words += ' ';
    blank = false;
    words += c;
  }
  return words;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each byte is replaced on its own, so a two-byte UTF-8 character becomes two replacement
// characters, and the result can be up to three times as long as the input.
std::string decode_ascii(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80)
      out += c;
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace zyl::instrument
