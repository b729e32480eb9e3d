#pragma once

namespace zyl::instrument {

inline constexpr int BAUD_RATE = 115200;
inline constexpr double SERIAL_TIMEOUT_SECONDS = 3.5;
// Minimum spacing between the end of one command and the start of the next.
inline constexpr double COMMAND_DELAY_SECONDS = 0.035;
inline constexpr double REFERENCE_MODE_SETTLE_SECONDS = 0.07;
inline constexpr double REFERENCE_100_MODE_SETTLE_SECONDS = 0.25;
inline constexpr double LIST_ADD_DELAY_SECONDS = 0.005;
inline constexpr int MIN_SWEEP_DWELL_MS = 5;
inline constexpr int MAX_SWEEP_DWELL_MS = 10000;
inline constexpr int MAX_SWEEP_POINTS = 100000;
inline constexpr int MAX_LIST_POINTS = 100;
inline constexpr double MIN_SAFE_SUPPLY_V = 4.45;
inline constexpr double MAX_SAFE_SUPPLY_V = 5.45;
inline constexpr double CRITICAL_TEMPERATURE_C = 70.0;
inline constexpr double PRODUCT_MIN_POWER_DBM = -45.0;
inline constexpr double PRODUCT_MAX_POWER_DBM = 15.0;

// Lock waits after a reference change.
inline constexpr double REFERENCE_LOCK_TIMEOUT_SECONDS = 1.0;
inline constexpr double REFERENCE_LOCK_POLL_SECONDS = 0.1;

inline constexpr const char* LOGGER_NAME = "hardware_v2";
inline constexpr const char* DRY_RUN_PORT = "dry-run://ZYL-7220";

}  // namespace zyl::instrument
