#include "instrument/quantities.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>

#include "instrument/constants.hpp"

namespace zyl::instrument {

double scaled_decimal_round(double value, int shift, int decimals) {
  if (shift < 0 || decimals < 0) throw std::invalid_argument("scaled_decimal_round needs counts of 0 or more");
  if (!std::isfinite(value)) return value;

  // Shortest round-trip text in plain notation. The smallest subnormal
  // needs a little over 1000 characters.
  char buffer[1200];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) throw std::runtime_error("number too long to convert");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const auto point = text.find('.');
  std::string digits(text.substr(0, point));
  if (point != std::string_view::npos) digits += text.substr(point + 1);
  // Digits before the point once the value is scaled by 10^shift.
  const std::size_t whole = (point == std::string_view::npos ? text.size() : point) + static_cast<std::size_t>(shift);
  const std::size_t keep = whole + static_cast<std::size_t>(decimals);

  if (digits.size() < keep) digits.append(keep - digits.size(), '0');
  bool round_up = false;
  if (digits.size() > keep) {
    // The text is the exact decimal value of the double's shortest form, so
    // a 5 here is at least half a unit: halves go away from zero.
    round_up = digits[keep] >= '5';
    digits.resize(keep);
  }
  if (round_up) {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  // A carry into a new leading digit lengthens the whole part by one.
  const std::size_t whole_digits = digits.size() - static_cast<std::size_t>(decimals);
  std::string rounded = digits.substr(0, whole_digits);
  // Characters, not C strings: GCC 12 at -O2 warns falsely (-Wrestrict) on
  // a C string assigned to or joined with a std::string here.
  if (rounded.empty()) rounded.assign(1, '0');
  if (decimals > 0) {
    rounded += '.';
    rounded.append(digits, whole_digits);
  }

  double result = 0.0;
  const auto parsed = std::from_chars(rounded.data(), rounded.data() + rounded.size(), result);
  if (parsed.ec == std::errc::result_out_of_range) {
    result = HUGE_VAL;
  } else if (parsed.ec != std::errc{}) {
    throw std::runtime_error("decimal rounding produced no number: " + rounded);
  }
  if (result == 0.0) return 0.0;  // no negative zero
  return negative ? -result : result;
}

double round_decimal(double value, int decimals) { return scaled_decimal_round(value, 0, decimals); }

double mhz_to_hz(double mhz) { return scaled_decimal_round(mhz, MHZ_DECIMALS, 0); }

std::vector<double> mhz_to_hz(const std::vector<double>& mhz) {
  std::vector<double> hz;
  hz.reserve(mhz.size());
  for (double value : mhz) hz.push_back(mhz_to_hz(value));
  return hz;
}

double hz_to_mhz(double hz) { return hz / HZ_PER_MHZ; }

double mhz_on_whole_hz(double mhz) { return round_decimal(mhz, MHZ_DECIMALS); }

double round_power_db(double db) { return round_decimal(db, POWER_DECIMALS); }

double power_to_send_dbm(double level_dbm, double correction_db) {
  const double sum = round_power_db(round_power_db(level_dbm) + round_power_db(correction_db));
  return std::clamp(sum, PRODUCT_MIN_POWER_DBM, PRODUCT_MAX_POWER_DBM);
}

double operator_power_dbm(double confirmed_dbm, double correction_db) {
  return round_power_db(confirmed_dbm - round_power_db(correction_db));
}

}  // namespace zyl::instrument
