#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::instrument {

// The number and text forms used in every message and log line of the
// backend (and reused by the link and update libraries), in one place.

// General number format: at most six significant digits, trailing zeros and
// point removed, exponent form (2.2e+10, 1e-05) when the decimal exponent is
// below -4 or at least 6. "inf", "-inf", "nan" for the special values.
std::string format_g(double value);

// As format_g with the sign always shown (+5, -10.5, +0).
std::string format_plus_g(double value);

// Shortest text that reads back to the same double, with ".0" appended to a
// whole number in plain notation (1000000000.0, 0.1, 1e+16, 1e-05).
std::string shortest_real(double value);

// A text as a quoted literal: single quotes, or double quotes when the text
// holds a single quote and no double quote; backslash, the quote in use and
// control characters escaped (\n, \r, \t, \x07). Other bytes pass through.
std::string quote_repr(std::string_view text);

// "True" / "False" and "None" for a missing value, as log lines show flags.
std::string bool_text(bool value);
std::string bool_text(const std::optional<bool>& value);

// ['a', 'b'] with every item quoted as quote_repr does.
std::string list_repr(const std::vector<std::string>& items);

}  // namespace zyl::instrument
