#include "instrument/quantities.hpp"

#include <cmath>
#include <stdexcept>

#include "instrument/decimal.hpp"
#include "instrument/limits.hpp"

namespace zyl::instrument {

double scaled_decimal_round(double value, int shift, int decimals) {
  if (shift < 0 || decimals < 0) throw std::invalid_argument("scaled_decimal_round needs counts of 0 or more");
  if (!std::isfinite(value)) return value;
  // The shortest text of the double is the exact decimal value typed, so a
  // half there is at least half a unit: halves go away from zero.
  const double result = Decimal::from_double(value).scaled(shift).rounded(decimals).to_double();
  if (result == 0.0) return 0.0;  // no negative zero
  return result;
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
  return limits::POWER_DBM.clamp(sum);
}

double operator_power_dbm(double confirmed_dbm, double correction_db) {
  return round_power_db(confirmed_dbm - round_power_db(correction_db));
}

}  // namespace zyl::instrument
