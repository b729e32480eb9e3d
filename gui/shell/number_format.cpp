#include "gui/shell/number_format.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace zyl::gui {

// A value the unit never gave (a member the server left out arrives as NaN)
// reads as the window's "--", never as "nan".
constexpr const char* NO_VALUE = "--";

std::string format_general(double value) {
  if (std::isnan(value)) return NO_VALUE;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

std::string format_frequency(double mhz) {
  if (!std::isfinite(mhz)) return NO_VALUE;
  char buffer[64];
  std::string unit;
  if (std::fabs(mhz) >= 1000.0) {
    std::snprintf(buffer, sizeof buffer, "%.9f", mhz / 1000.0);
    unit = " GHz";
  } else {
    std::snprintf(buffer, sizeof buffer, "%.6f", mhz);
    unit = " MHz";
  }
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A character, not a C string: GCC 12 at -O2 warns falsely (-Wrestrict)
  // on this assignment.
  if (text.empty() || text == "-0") text.assign(1, '0');
  return text + unit;
}

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value to nearest, ties to even.
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return std::strtod(buffer, nullptr);
}

std::optional<double> parse_real(const std::string& text) {
  // The pattern keeps out forms strtod would accept, such as "inf", "nan" and hex.
  static const std::regex pattern(R"(^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$)");
  if (!std::regex_match(text, pattern)) return std::nullopt;
  double value = std::strtod(text.c_str(), nullptr);
  // "1e999" matches the pattern but overflows to infinity.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

double wrap_degrees(double degrees) {
  // fmod keeps the sign of its input: -90 stays -90 and is lifted to 270.
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360.0;
  if (r >= 360.0) r = 0.0;  // -1e-18 + 360 rounds up to 360
  return r;
}

}  // namespace zyl::gui
