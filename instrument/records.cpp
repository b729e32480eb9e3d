/*
 * Finds the power range allowed at a frequency by picking the band that covers it and intersecting
 * that band's limits with the ones the instrument reported.
 */
#include "instrument/records.hpp"

#include <algorithm>

#include "instrument/errors.hpp"
#include "instrument/formatting.hpp"

namespace zyl::instrument {

const FrequencyBand& DeviceCapabilities::band_for_frequency(double frequency_hz) const {
  for (const auto& band : bands)
    if (band.contains(frequency_hz)) return band;
  throw InvalidFrequencyError("No characterized power band covers " + format_g(frequency_hz) + " Hz");
}

std::pair<double, double> DeviceCapabilities::power_limits_for_frequency(double frequency_hz) const {
  const FrequencyBand& band = band_for_frequency(frequency_hz);
  // The tighter limit wins at both ends: for a ZYL-7220 at 20 GHz, -26 and a queried -45 give -26.
  const double lowest = std::max(band.minimum_power_dbm, queried_minimum_power_dbm);
  const double highest = std::min(band.maximum_power_dbm, queried_maximum_power_dbm);
  if (lowest > highest) throw InvalidPowerError("Device power-limit data is contradictory");
  return {lowest, highest};
}

}  // namespace zyl::instrument
