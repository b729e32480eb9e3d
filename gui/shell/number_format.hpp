#pragma once

#include <optional>
#include <string>

namespace zyl::gui {

// Shortest form with at most 6 significant digits, exponent form below 1e-4
// and from 1e6 on: -10.0 -> "-10", 0.25 -> "0.25", 0.000001 -> "1e-06".
std::string format_general(double value);

// Frequency text of a value in MHz: "20 MHz", "2.4505 GHz".
std::string format_frequency(double mhz);

// Rounds to `decimals` places on the exact binary value, ties to even
// (2.5 -> 2, 0.125 -> 0.12).
double round_half_even(double value, int decimals);

// Optional sign, digits with an optional point, optional exponent; no
// infinities or NaN. Surrounding blanks are allowed.
std::optional<double> parse_real(const std::string& text);

// Reduces into [0, 360).
double wrap_degrees(double degrees);

}  // namespace zyl::gui
