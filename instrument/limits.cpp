#include "instrument/limits.hpp"

#include <cmath>

#include "instrument/records.hpp"

namespace zyl::instrument {

double Limit::apply(double value) const {
  switch (out_of_range) {
    case OutOfRange::clamp:
      return clamp(value);
    case OutOfRange::wrap: {
      // Into [0, period): -30 -> 330, 725 -> 5; never a negative zero.
      double wrapped = std::fmod(value, period);
      if (wrapped < 0) wrapped += period;
      if (wrapped >= period) wrapped = 0.0;  // a tiny negative angle rounds up to the period
      if (wrapped == 0.0) wrapped = 0.0;     // drops a negative zero
      return wrapped;
    }
    case OutOfRange::refuse:
      break;
  }
  return value;
}

namespace limits {

Limit frequency_hz(const DeviceCapabilities& capabilities) {
  Limit limit = DEFAULT_FREQUENCY_HZ;
  limit.minimum = static_cast<double>(capabilities.minimum_frequency_hz);
  limit.maximum = static_cast<double>(capabilities.maximum_frequency_hz);
  return limit;
}

std::optional<Limit> frequency_hz_for_model(std::string_view model) {
  const auto profile = MODEL_PROFILES.find(model);
  const auto cap = MODEL_MAX_FREQUENCY_HZ.find(model);
  if (profile == MODEL_PROFILES.end() || cap == MODEL_MAX_FREQUENCY_HZ.end() || profile->second.bands.empty())
    return std::nullopt;
  Limit limit = DEFAULT_FREQUENCY_HZ;
  limit.minimum = static_cast<double>(profile->second.bands.front().minimum_hz);
  limit.maximum = static_cast<double>(cap->second);
  return limit;
}

}  // namespace limits

}  // namespace zyl::instrument
