#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "instrument/constants.hpp"
#include "instrument/enums.hpp"

namespace zyl::instrument {

// What the connected instrument is; read once at connection.
struct DeviceIdentity {
  std::string brand;
  std::string model;
  std::string serial_number;
  std::string firmware_version;
  std::optional<std::int64_t> hardware_revision;  // none: a remote server did not report it
  std::optional<std::string> calibration_date;

  bool operator==(const DeviceIdentity&) const = default;
};

// One characterised frequency band; both ends inclusive.
struct FrequencyBand {
  std::int64_t minimum_hz = 0;
  std::int64_t maximum_hz = 0;
  double minimum_power_dbm = 0.0;
  double maximum_power_dbm = 0.0;
  double power_step_db = 0.0;

  bool contains(double frequency_hz) const {
    return static_cast<double>(minimum_hz) <= frequency_hz &&
           frequency_hz <= static_cast<double>(maximum_hz);
  }
  bool operator==(const FrequencyBand&) const = default;
};

// Built-in description of one supported model.
struct ModelProfile {
  std::string model;
  std::int64_t minimum_revision = 0;
  std::int64_t maximum_revision = 0;
  std::vector<FrequencyBand> bands;
  std::int64_t phase_minimum_hz = limits::PHASE_MINIMUM_HZ;
  double temperature_limit_c = CRITICAL_TEMPERATURE_C;

  bool operator==(const ModelProfile&) const = default;
};

// What the connected instrument may do: the model profile narrowed by the
// limits the instrument reported.
struct DeviceCapabilities {
  std::string model;
  std::int64_t minimum_frequency_hz = 0;
  std::int64_t maximum_frequency_hz = 0;
  double queried_minimum_power_dbm = 0.0;
  double queried_maximum_power_dbm = 0.0;
  std::vector<FrequencyBand> bands;
  std::int64_t phase_minimum_hz = limits::PHASE_MINIMUM_HZ;
  std::int64_t minimum_sweep_dwell_ms = MIN_SWEEP_DWELL_MS;
  std::int64_t maximum_sweep_dwell_ms = MAX_SWEEP_DWELL_MS;
  std::int64_t maximum_sweep_points = MAX_SWEEP_POINTS;
  std::int64_t maximum_list_points = MAX_LIST_POINTS;
  double temperature_limit_c = CRITICAL_TEMPERATURE_C;
  std::vector<std::string> supported_reference_modes{"AUTO", "INT", "EXT", "OFF", "FREE"};

  // First band (in order) covering the frequency; InvalidFrequencyError when
  // none does (the one-hertz gaps between bands belong to no band).
  const FrequencyBand& band_for_frequency(double frequency_hz) const;
  // (lowest, highest) power at the frequency: the band's limits narrowed by
  // the live ones. InvalidPowerError when they contradict each other.
  std::pair<double, double> power_limits_for_frequency(double frequency_hz) const;

  bool operator==(const DeviceCapabilities&) const = default;
};

// The last state confirmed from the instrument. Optional fields hold no value
// when the instrument did not report them, never zero.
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
  std::optional<std::string> sweep_mode;
  std::optional<double> sweep_start_hz;
  std::optional<double> sweep_stop_hz;
  std::optional<std::int64_t> sweep_points;
  std::optional<double> sweep_dwell_ms;
  std::optional<bool> sweep_continuous;
  std::optional<std::string> sweep_direction;
  std::optional<std::string> trigger_mode;
  std::optional<std::int64_t> step_mode;
  std::optional<bool> rf_off_at_sweep_end;
  std::optional<std::int64_t> sweep_index;
  std::optional<std::int64_t> list_size;

  bool operator==(const DeviceState&) const = default;
};

// Truthful report of a stop or shutdown attempt. For the stop that keeps RF
// on, rf_off_sent / confirmed_rf_off mean "RF on sent" / "RF read back on".
struct ShutdownResult {
  bool sweep_mode_off_sent = false;
  bool abort_sent = false;
  bool sweep_reset_sent = false;
  bool rf_off_sent = false;
  bool confirmed_sweep_off = false;
  bool confirmed_rf_off = false;
  std::optional<std::string> error;

  bool operator==(const ShutdownResult&) const = default;
};

struct ReferenceResult {
  ReferenceMode mode = ReferenceMode::AUTO_DETECT;
  std::string status;
  std::optional<bool> oven_cold;
  bool reverted_to_internal = false;

  bool operator==(const ReferenceResult&) const = default;
};

// Reference clock status prepared for display.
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

  bool operator==(const ReferenceInfo&) const = default;
};

struct FrequencySweepResult {
  double start_hz = 0.0;
  double stop_hz = 0.0;
  double step_hz = 0.0;
  std::int64_t points = 0;
  double dwell_ms = 0.0;
  std::string direction;
  bool continuous = false;
  bool rf_off_at_end = true;

  bool operator==(const FrequencySweepResult&) const = default;
};

struct ListSweepResult {
  std::vector<double> frequencies_hz;
  double dwell_ms = 0.0;
  std::string direction;
  bool continuous = false;
  bool rf_off_at_end = true;
  std::int64_t confirmed_size = 0;

  bool operator==(const ListSweepResult&) const = default;
};

// The only supported models, keyed by the model name of the *IDN? answer.
// Adjacent bands meet with a one-hertz gap.
inline const std::map<std::string, ModelProfile, std::less<>> MODEL_PROFILES{
    {"ZYL-7220",
     ModelProfile{"ZYL-7220", 6, 100,
                  {{10000000, 6000000000, -45.0, 15.0, 0.25},
                   {6000000001, 13500000000, -45.0, 15.0, 0.5},
                   {13500000001, 24500000000, -26.0, 15.0, 0.5}},
                  limits::PHASE_MINIMUM_HZ, CRITICAL_TEMPERATURE_C}},
    {"ZYL-7420",
     ModelProfile{"ZYL-7420", 8, 100,
                  {{100000000, 15000000000, -25.0, 15.0, 0.5},
                   {15000000001, 20000000000, -25.0, 15.0, 0.5},
                   {20000000001, 25000000000, -25.0, 15.0, 0.5},
                   {25000000001, 42000000000, -15.0, 15.0, 0.5}},
                  limits::PHASE_MINIMUM_HZ, CRITICAL_TEMPERATURE_C}},
};

// Usable maximum per model (the ZYL-7220's bands reach beyond its cap).
inline const std::map<std::string, std::int64_t, std::less<>> MODEL_MAX_FREQUENCY_HZ{
    {"ZYL-7220", 22000000000},
    {"ZYL-7420", 42000000000},
};

// The fixed answers of the simulated instrument in dry-run mode; a query not
// listed here is answered "[BADCOMMAND]". Writes never change it.
inline const std::map<std::string, std::string, std::less<>> DRY_RUN_RESPONSES{
    {"*IDN?", "Oltrana,ZYL-7220,4455,V8.41"},
    {"*REV?", "Rev 6"},
    {"*DATE?", "260624"},
    {"FREQ:MIN?", "20000000HZ"},
    {"FREQ:MAX?", "22000000000HZ"},
    {"POWER:MIN?", "-45"},
    {"POWER:MAX?", "15"},
    {"FREQ:CW?", "1000000000HZ"},
    {"POWER?", "-10.00dBm"},
    {"OUTP:STAT?", "OFF"},
    {"PHASE:MODE?", "OFF"},
    {"PHASE?", "0"},
    {"*TEMPC?", "40"},
    {"*SYSVOLTS?", "5.02"},
    {"SYSREF?", "AUTO"},
    {"SYSREF STATUS?", "INTLOCK"},
    {"SYSREF COLD?", "0"},
    {"SWE:MODE?", "OFF"},
    {"FREQ:START?", "1000000000HZ"},
    {"FREQ:STOP?", "2000000000HZ"},
    {"SWE:POINTS?", "101"},
    {"SWE:DWELL?", "100"},
    {"INIT:CONT?", "0"},
    {"LIST:DIR?", "UP"},
    {"TRIG?", "OFF"},
    {"INIT:STEPMODE?", "0"},
    {"SWE:ENDRFO?", "OFF"},
    {"SWE:INDEX?", "0"},
    {"LIST:SIZE?", "0"},
};

}  // namespace zyl::instrument
