#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zyl::gui {

// The parts of the instrument records that the window reads.
enum class RFState { OFF, ON, UNKNOWN };
enum class SweepState { OFF, CONFIGURED, ON, UNKNOWN };

struct DeviceIdentity {
  std::string brand;
  std::string model;
  std::string serial_number;
  std::string firmware_version;
  int hardware_revision = 0;
  std::optional<std::string> calibration_date;
};

struct DeviceCapabilities {
  std::string model;
  long long minimum_frequency_hz = 0;
  long long maximum_frequency_hz = 0;
};

struct DeviceState {
  double frequency_hz = 0.0;
  double power_dbm = 0.0;
  RFState rf_state = RFState::UNKNOWN;
  bool phase_supported = false;
  std::optional<bool> phase_enabled;
  std::optional<double> phase_degrees;
  std::optional<double> temperature_c;
  std::optional<double> supply_voltage_v;
  std::optional<std::string> reference_mode;
  std::optional<std::string> reference_status;
  std::optional<bool> reference_oven_cold;
  SweepState sweep_state = SweepState::UNKNOWN;
};

struct ReferenceInfo {
  std::string selected_mode;
  std::string status;
  std::string active_source;
  std::vector<std::string> detected_sources;
  std::string lock_state;
  std::optional<bool> oven_cold;
  bool external_10_available = false;
  bool external_100_available = false;
  bool conflict = false;
};

}  // namespace zyl::gui
