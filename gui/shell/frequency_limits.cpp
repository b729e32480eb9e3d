/*
 * Turns the range in hertz that a connected unit reports into the window's limits in megahertz,
 * picks the smallest step from the model name and clamps frequencies to the result. A missing,
 * mismatched or empty range throws before a record is returned, so the caller keeps whatever
 * limits it had.
 */
#include "gui/shell/frequency_limits.hpp"

#include <algorithm>
#include <cctype>

namespace zyl::gui {

double FrequencyLimits::clamp(double mhz) const { return std::clamp(mhz, minimum_mhz, maximum_mhz); }

double minimum_frequency_step_mhz_for_model(const std::string& model) {
  std::string upper = model;
  // The parameter is an unsigned char because std::toupper is undefined for negative values, which
  // a plain char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper.find("7420") != std::string::npos ? ZYL_42GHZ_MIN_FREQUENCY_STEP_MHZ
                                                 : DEFAULT_MIN_FREQUENCY_STEP_MHZ;
}

FrequencyLimits frequency_limits_of(const std::optional<DeviceIdentity>& identity,
                                    const std::optional<DeviceCapabilities>& capabilities) {
  if (!capabilities || !identity) {
    throw instrument::ZYLError("Connected device did not provide verified frequency limits");
  }
  if (capabilities->model != identity->model) {
    throw instrument::ZYLError("Connected device identity does not match its frequency capabilities");
  }
  FrequencyLimits limits;
  limits.minimum_mhz = static_cast<double>(capabilities->minimum_frequency_hz) / 1000000.0;
  limits.maximum_mhz = static_cast<double>(capabilities->maximum_frequency_hz) / 1000000.0;
  // A range of zero width is refused too: 9000 Hz for both ends gives 0.009 and 0.009 MHz and
  // throws.
  if (limits.minimum_mhz <= 0.0 || limits.maximum_mhz <= limits.minimum_mhz) {
    throw instrument::ZYLError("Connected device reported invalid frequency limits");
  }
  limits.minimum_step_mhz = minimum_frequency_step_mhz_for_model(capabilities->model);
  limits.maximum_step_mhz = DEFAULT_MAX_FREQUENCY_STEP_MHZ;
  return limits;
}

}  // namespace zyl::gui
