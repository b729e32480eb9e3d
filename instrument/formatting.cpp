/*
 * Spells doubles, flags and texts for messages and log lines. The two general formats share
 * printf_g, while shortest_real takes round-trip digits from the library and places the decimal
 * point itself; both routes leave infinities and not-a-number to special_text. list_repr relies on
 * quote_repr for its items. No state is kept between calls.
 */
#include "instrument/formatting.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace zyl::instrument {
namespace {

std::string special_text(double value, bool plus) {
  // The sign bit of a not-a-number is ignored, so "-nan" cannot appear. This test must come first,
  // because comparisons with such a value are false and it would end up as "inf".
  if (std::isnan(value)) return plus ? "+nan" : "nan";
  if (value < 0) return "-inf";
  return plus ? "+inf" : "inf";
}

std::string printf_g(double value, bool plus) {
  if (!std::isfinite(value)) return special_text(value, plus);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, plus ? "%+g" : "%g", value);
  return buffer;
}

}  // namespace

std::string format_g(double value) { return printf_g(value, false); }

std::string format_plus_g(double value) { return printf_g(value, true); }

std::string shortest_real(double value) {
  if (!std::isfinite(value)) return special_text(value, false);
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  char buffer[64];
  // For 123.456 this yields "1.23456e+02", which is split below into sign, digits "123456" and
  // exponent 2.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return printf_g(value, false);
  std::string text(buffer, end);
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto e_pos = text.find('e');
  const std::string mantissa = text.substr(0, e_pos);
  // stoi accepts the leading plus and reads base ten, so "+09" gives 9.
  const int exponent = std::stoi(text.substr(e_pos + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // Plain notation for exponents -5 < e < 16, otherwise exponent form.
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    // Two exponent digits are a minimum: 1e+16 and 1e-05, but 1e+100.
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
  }
  // Three cases follow. 0.00012 has digits "12" and point -3, giving "0." + "000" + "12". 1e9 has
  // digit "1" and point 10, so nine zeros and ".0" are added. 123.456 has point 3, which falls
  // inside the digits.
  const int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string quote_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text holding both kinds of quote stays in single quotes, and its single quotes get a
  // backslash.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and land in the control
    // character branch.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == static_cast<unsigned char>(quote) || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               ((static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) ||
                static_cast<unsigned char>(text[i + 1]) == 0xA0 ||
                static_cast<unsigned char>(text[i + 1]) == 0xAD)) {
      // UTF-8 encoded C1 controls, no-break space and soft hyphen are not
      // printable either.
      char escaped[8];
      // For U+0080 to U+00BF the second UTF-8 byte equals the code point, so the pair C2 A0 is
      // shown as \xa0. The extra step of i then skips that second byte.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i + 1]));
      out += escaped;
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += quote;
  return out;
}

std::string bool_text(bool value) { return value ? "True" : "False"; }

std::string bool_text(const std::optional<bool>& value) {
  return value ? bool_text(*value) : std::string("None");
}

std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_repr(items[i]);
  }
  return out + "]";
}

}  // namespace zyl::instrument
