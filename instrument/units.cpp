/*
 * Reads and converts numbers with units by shifting powers of ten taken from the UNITS table.
 * parse_quantity splits the text into number and suffix, looks the suffix up and scales the value
 * to the base unit; convert goes directly from one unit to another. A unit of the wrong quantity
 * passed by the caller throws, while bad text comes back as a parse error.
 */
#include "instrument/units.hpp"

#include <stdexcept>
#include <string>

namespace zyl::instrument {

namespace {

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper_ascii(text[i]) != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Unit> unit_from_scpi_suffix(std::string_view suffix) {
  if (suffix.empty()) return std::nullopt;
  for (const auto& info : UNITS) {
    // Table rows with an empty suffix are passed over, so none and dB cannot be named this way.
    if (!info.scpi_suffix.empty() && same_upper(suffix, info.scpi_suffix)) return info.unit;
  }
  return std::nullopt;
}

Decimal convert(const Decimal& value, Unit from, Unit to) {
  if (quantity_of(from) != quantity_of(to)) throw std::invalid_argument("units of different quantities");
  // From GHz to MHz the shift is 9 - 6 = 3, which turns 1.5 into 1500.
  return value.scaled(unit_exponent(from) - unit_exponent(to));
}

ParsedDecimal parse_quantity(std::string_view text, Quantity quantity, Unit implied,
                               const DecimalParseLimits& limits) {
  if (quantity_of(implied) != quantity) throw std::invalid_argument("implied unit of another quantity");
  std::size_t end = 0;
  // An 'e' belongs to the number only when a sign or digit follows it. "2e3HZ" stops at 'H', with
  // "2e3" as the number.
  while (end < text.size() && (text[end] == '+' || text[end] == '-' || text[end] == '.' ||
                               (text[end] >= '0' && text[end] <= '9') ||
                               ((text[end] == 'e' || text[end] == 'E') && end + 1 < text.size() &&
                                (text[end + 1] == '+' || text[end + 1] == '-' ||
                                 (text[end + 1] >= '0' && text[end + 1] <= '9'))))) {
    ++end;
  }
  ParsedDecimal parsed = Decimal::parse(text.substr(0, end), limits);
  if (!parsed) return parsed;
  std::size_t suffix = end;
  while (suffix < text.size() && (text[suffix] == ' ' || text[suffix] == '\t')) ++suffix;
  Unit unit = implied;
  if (suffix < text.size()) {
    const auto named = unit_from_scpi_suffix(text.substr(suffix));
    if (!named || quantity_of(*named) != quantity) return {Decimal{}, DecimalParseError::not_a_number};
    unit = *named;
  } else if (end != text.size()) {
    return {Decimal{}, DecimalParseError::not_a_number};  // trailing blanks only
  }
  // "250us" gives 250 with exponent -6, so 0.00025 seconds.
  parsed.value = parsed.value.scaled(unit_exponent(unit));
  return parsed;
}

}  // namespace zyl::instrument
