#pragma once

#include <string>

#include "gui/shell/constants.hpp"
#include "gui/shell/unit_records.hpp"

namespace zyl::gui {

// Frequency limits of the window (MHz): defaults until a unit reports its own.
struct FrequencyLimits {
  double minimum_mhz = DEFAULT_MIN_FREQUENCY_MHZ;
  double maximum_mhz = DEFAULT_MAX_FREQUENCY_MHZ;
  double minimum_step_mhz = DEFAULT_MIN_FREQUENCY_STEP_MHZ;
  double maximum_step_mhz = DEFAULT_MAX_FREQUENCY_STEP_MHZ;

  double clamp(double mhz) const;
};

// Smallest frequency step of a model: 10 Hz on the 42 GHz model, else 1 Hz.
double minimum_frequency_step_mhz_for_model(const std::string& model);

// The limits a connected unit reported; throws UnitError when they are
// missing, inconsistent or invalid.
FrequencyLimits frequency_limits_of(const std::optional<DeviceIdentity>& identity,
                                    const std::optional<DeviceCapabilities>& capabilities);

}  // namespace zyl::gui
