/*
 * Stateless helpers for text and loosely typed JSON values. The strip functions return views into
 * the caller's buffer and copy nothing, so a result lives only as long as its source. Comparisons
 * that ignore case lower both sides into temporary strings and then compare bytes. The JSON
 * readers branch on the stored type; json_integer answers with an empty optional where a value
 * does not fit, so its callers need no exception handling for that.
 */
#include "update/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace zyl::update {
namespace {

// Independent of the C locale: bytes of 0x80 and above pass through unchanged, so lowering cannot
// damage UTF-8 sequences.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the code point starting at text[i] (valid UTF-8 assumed); sets the
// length of its encoding.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Yields the six payload bits of the byte k places on, or zero bits past the end, so a cut-off
  // sequence does not read outside the view.
  auto cont = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F)
                               : char32_t{0};
  };
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  }
  if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    // E2 80 83 gives (0x2 << 12) | (0x00 << 6) | 0x03 = U+2003, which is_unicode_space accepts.
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  length = 4;
  return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

bool is_unicode_space(char32_t c) {
  // ASCII goes through the same test as strip_ascii, so both strip functions agree on the
  // separators 0x1C to 0x1F.
  if (c < 0x80) return is_ascii_space(static_cast<char>(c));
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view strip_unicode(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t length = 1;
    if (!is_unicode_space(decode_at(utf8, begin, length))) break;
    begin += length;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Steps back to the lead byte so that the last character is decoded whole. For 61 E3 80 80,
    // start moves from 3 to 1, U+3000 is recognised and end becomes 1.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(utf8[start])) --start;
    std::size_t length = 1;
    if (!is_unicode_space(decode_at(utf8, start, length))) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // Without this test the unsigned subtraction below would wrap and substr would throw.
  if (suffix.size() > text.size()) return false;
  return to_lower_ascii(text.substr(text.size() - suffix.size())) == to_lower_ascii(suffix);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  return to_lower_ascii(text.substr(0, prefix.size())) == to_lower_ascii(prefix);
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return to_lower_ascii(text).find(to_lower_ascii(part)) != std::string::npos;
}

std::size_t utf8_length(std::string_view utf8) {
  // Each code point has exactly one byte that is not a continuation byte: C3 A9 counts as one.
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return !is_continuation(c); }));
}

std::string json_text(const Json& value) {
  // Strings and null must be handled before dump, which would put quotes around the one and spell
  // out the other as a word.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::optional<std::int64_t> json_integer(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so ordinary positive numbers take
    // this branch.
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
      // Truncated first, so 2.9 gives 2 and -2.9 gives -2. The range test must precede the cast,
      // which is undefined for a double that does not fit.
      const double v = std::trunc(value.get<double>());
      // The largest double below 2^63 still fits.
      if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    case Json::value_t::string: {
      std::string_view text = strip_ascii(value.get_ref<const std::string&>());
      bool negative = false;
      // The sign is taken off by hand because from_chars accepts none for an unsigned type. Only
      // one is removed, so "+-5" fails the digit test.
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
      }
      if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      std::uint64_t magnitude = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
      if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
      if (negative) {
        // The negative range reaches one further: for "-9223372036854775808" the magnitude is
        // 2^63, and 0 - magnitude wraps to the bit pattern of the smallest int64.
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
      }
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(magnitude);
    }
    default:
      return std::nullopt;
  }
}

bool json_is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Large integers may round as a double, but a nonzero one never rounds to zero, so the test
      // is exact.
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      // Only zero length counts: " " and "0" are not empty.
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace zyl::update
