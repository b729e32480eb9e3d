#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "instrument/units.hpp"

namespace zyl::instrument {

struct DeviceCapabilities;

// What a request outside a limit becomes. The controller applies this rule
// for the values it is handed; every front end (the window, zylctl, SCPI)
// passes such values on and reports what the controller confirmed, so the
// same value gets the same answer on every road.
enum class OutOfRange {
  clamp,   // set to the nearest end (CW frequency and power)
  wrap,    // reduced by whole periods into [0, period), then checked (phase)
  refuse,  // refused with the range in the message (everything else)
};

// One entry of the rule book: an inclusive range with the value SCPI's DEF
// stands for, in `unit`.
struct Limit {
  double minimum;
  double maximum;
  double default_value;
  Unit unit;
  OutOfRange out_of_range;
  double period = 0.0;  // wrap only

  constexpr bool contains(double value) const { return value >= minimum && value <= maximum; }
  // The nearest value within the range (NaN stays NaN).
  constexpr double clamp(double value) const {
    return value < minimum ? minimum : value > maximum ? maximum : value;
  }
  // What the rule makes of a finite request: clamped, wrapped, or left as
  // it is for the range check to refuse.
  double apply(double value) const;
};

// The product's limits. Values are those the unit's controller applies; the
// window's entry ranges for its own settings are here too, so that every
// number an operator can type has one home.
namespace limits {

// CW output power, dBm: the fixed product limits for every frequency (the
// bands' characterised limits are offered by the records, not applied).
inline constexpr Limit POWER_DBM{-45.0, 15.0, -10.0, Unit::dbm, OutOfRange::clamp};
// Phase angle, degrees: any angle is reduced into [0, 360); 359 is the
// largest the unit takes.
inline constexpr Limit PHASE_DEGREES{0.0, 359.0, 0.0, Unit::deg, OutOfRange::wrap, 360.0};
// Dwell per sweep point, ms.
inline constexpr Limit SWEEP_DWELL_MS{5.0, 10000.0, 10.0, Unit::ms, OutOfRange::refuse};
// Points of a frequency sweep, and entries of a list sweep.
inline constexpr Limit SWEEP_POINTS{2.0, 100000.0, 11.0, Unit::none, OutOfRange::refuse};
inline constexpr Limit LIST_POINTS{2.0, 100.0, 2.0, Unit::none, OutOfRange::refuse};

// Lowest frequency at which phase control is allowed, Hz (both models).
inline constexpr std::int64_t PHASE_MINIMUM_HZ = 150000000;

// The CW frequency range before a unit has reported its own (the range the
// dry-run unit verifies), Hz; DEF is 1 GHz.
inline constexpr Limit DEFAULT_FREQUENCY_HZ{20000000.0, 22000000000.0, 1000000000.0, Unit::hz, OutOfRange::clamp};
// The verified CW frequency range of a connected unit (live limits capped
// per model), with the same DEF and rule.
Limit frequency_hz(const DeviceCapabilities& capabilities);
// The range a model's profile allows (lowest band start to the model's cap),
// none for a model that is not supported.
std::optional<Limit> frequency_hz_for_model(std::string_view model);

// The window's frequency step, Hz: 1 Hz (10 Hz on the 42 GHz model) to 2 GHz.
inline constexpr Limit FREQUENCY_STEP_HZ{1.0, 2000000000.0, 1000000.0, Unit::hz, OutOfRange::refuse};
inline constexpr double ZYL_42GHZ_MIN_FREQUENCY_STEP_HZ = 10.0;
// The window's power step and power correction, dB, and phase step, degrees.
inline constexpr Limit POWER_STEP_DB{0.25, 20.0, 0.25, Unit::db, OutOfRange::refuse};
inline constexpr Limit POWER_CORRECTION_DB{-20.0, 20.0, 0.0, Unit::db, OutOfRange::refuse};
inline constexpr Limit PHASE_STEP_DEGREES{1.0, 180.0, 10.0, Unit::deg, OutOfRange::refuse};

// The safe supply range, V, and the temperature at or above which RF or a
// sweep may not start, degrees Celsius.
inline constexpr double MIN_SAFE_SUPPLY_V = 4.45;
inline constexpr double MAX_SAFE_SUPPLY_V = 5.45;
inline constexpr double CRITICAL_TEMPERATURE_C = 70.0;

}  // namespace limits

}  // namespace zyl::instrument
