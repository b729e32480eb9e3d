#pragma once

#include "instrument/limits.hpp"

namespace zyl::instrument {

inline constexpr int BAUD_RATE = 115200;
inline constexpr double SERIAL_TIMEOUT_SECONDS = 3.5;
// Minimum spacing between the end of one command and the start of the next.
inline constexpr double COMMAND_DELAY_SECONDS = 0.035;
inline constexpr double REFERENCE_MODE_SETTLE_SECONDS = 0.07;
inline constexpr double REFERENCE_100_MODE_SETTLE_SECONDS = 0.25;
inline constexpr double LIST_ADD_DELAY_SECONDS = 0.005;
// The limits under their usual names; the values live in the rule book
// (instrument/limits.hpp).
inline constexpr int MIN_SWEEP_DWELL_MS = static_cast<int>(limits::SWEEP_DWELL_MS.minimum);
inline constexpr int MAX_SWEEP_DWELL_MS = static_cast<int>(limits::SWEEP_DWELL_MS.maximum);
inline constexpr int MAX_SWEEP_POINTS = static_cast<int>(limits::SWEEP_POINTS.maximum);
inline constexpr int MAX_LIST_POINTS = static_cast<int>(limits::LIST_POINTS.maximum);
inline constexpr double MIN_SAFE_SUPPLY_V = limits::MIN_SAFE_SUPPLY_V;
inline constexpr double MAX_SAFE_SUPPLY_V = limits::MAX_SAFE_SUPPLY_V;
inline constexpr double CRITICAL_TEMPERATURE_C = limits::CRITICAL_TEMPERATURE_C;
inline constexpr double PRODUCT_MIN_POWER_DBM = limits::POWER_DBM.minimum;
inline constexpr double PRODUCT_MAX_POWER_DBM = limits::POWER_DBM.maximum;

// Lock waits after a reference change.
inline constexpr double REFERENCE_LOCK_TIMEOUT_SECONDS = 1.0;
inline constexpr double REFERENCE_LOCK_POLL_SECONDS = 0.1;

inline constexpr const char* LOGGER_NAME = "hardware_v2";
inline constexpr const char* DRY_RUN_PORT = "dry-run://ZYL-7220";

}  // namespace zyl::instrument
