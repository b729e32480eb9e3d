#pragma once

#include <vector>

#include "instrument/units.hpp"

namespace zyl::instrument {

// Conversions from the operator's quantities to what is sent to the unit.
//
// The window holds frequencies in MHz with at most six decimals (1 Hz) and
// power in dBm with the keypad's two decimals. The unit keeps whole hertz
// and hundredths of a dB, and the controller confirms a write only when the
// readback equals the request exactly. A binary product or sum is not what
// the operator typed (4221.503051 * 1e6 is 4221503050.9999995, -44.8 + 0.1
// is -44.699999999999996), so every value the window sends goes through
// these functions. They work on the shortest decimal text of a double, that
// is on the number as typed, and return the double nearest to the exact
// decimal result. Halves round away from zero. Non-finite values pass
// through unchanged, so the controller reports them with its own message.
//
// The controller itself never rounds: these are for the callers that turn an
// operator's entry into a request.

inline constexpr double HZ_PER_MHZ = 1e6;
inline constexpr int MHZ_DECIMALS = unit_exponent(Unit::mhz);  // 1 Hz, the unit's frequency resolution
inline constexpr int POWER_DECIMALS = 2;  // the power keypad's resolution

// `value` times 10^`shift`, rounded to `decimals` decimals, in decimal
// arithmetic (Decimal) on the shortest text of `value`. Both counts are 0
// or more.
double scaled_decimal_round(double value, int shift, int decimals);

// `value` rounded to `decimals` decimals in decimal arithmetic.
double round_decimal(double value, int decimals);

// --- frequency ---------------------------------------------------------------

// The nearest whole hertz to a frequency in MHz: 4221.503051 gives exactly
// 4221503051. Use for every MHz value that becomes Hz towards the unit or a
// file: CW frequency, sweep start, stop and step, list entries, the end and
// pre-sweep frequencies, saved sweep files.
double mhz_to_hz(double mhz);
std::vector<double> mhz_to_hz(const std::vector<double>& mhz);

// Hz as MHz, for display and for the window's values: hz / 1e6. For a whole
// hertz this is already the double nearest to the six-decimal value, and
// mhz_to_hz(hz_to_mhz(hz)) == hz.
double hz_to_mhz(double hz);

// A MHz value moved onto the whole-hertz grid: the nearest six-decimal value.
// For MHz values that arrive from outside (shared state, a saved file with
// fractional hertz) or come out of arithmetic (a value plus a step), where
// the window wants to hold what the unit can be set to.
double mhz_on_whole_hz(double mhz);

// --- power -------------------------------------------------------------------

// A power or correction rounded to the keypad's two decimals.
double round_power_db(double db);

// What is sent for the operator's level with a correction: the level and the
// correction each at two decimals, their sum rounded to two decimals and
// clamped to the product limits -45 to +15 dBm, which the unit applies too.
// -44.8 with 0.1 gives exactly -44.7; 14 with 2 gives 15. The range of the
// level itself (keypad, "+" and "-") is the caller's to apply.
double power_to_send_dbm(double level_dbm, double correction_db);

// The operator's level from the unit's confirmed power: confirmed minus the
// correction, rounded to two decimals and not clamped (a unit at 15 dBm with
// a correction of -2 shows 17). The window shows this value and steps "+"
// and "-" from it, never from the value it asked for.
double operator_power_dbm(double confirmed_dbm, double correction_db);

}  // namespace zyl::instrument
