#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "instrument/arguments.hpp"
#include "instrument/bool_arg.hpp"
#include "instrument/enums.hpp"
#include "instrument/errors.hpp"
#include "instrument/records.hpp"
#include "instrument/zyl_connection.hpp"

namespace zyl::instrument {

// ---- Shared answer parsing and command formatting -------------------------

// "1"/"ON" -> ON, "0"/"OFF" -> OFF (after strip and upper case), else UNKNOWN.
RFState parse_rf_state(std::string_view answer);
// No answer -> UNKNOWN; "0"/"OFF" -> OFF; "LIST"/"SCAN" -> CONFIGURED;
// "1"/"ON" -> ON; anything else UNKNOWN.
SweepState parse_sweep_state(const std::optional<std::string>& answer);
// Frequency text of every frequency command: a whole number as a plain
// integer (22000000000), anything else fixed-point with up to 12 decimals
// and no trailing zeros (1000000000.5).
std::string format_hz(double frequency_hz);
// Display record of a reference mode and status (both stripped and upper-
// cased here; "UNKNOWN" when empty).
ReferenceInfo build_reference_info(std::string_view mode, std::string_view status,
                                   std::optional<bool> oven_cold);
// The lock status an external reference must report; none for the others.
std::optional<std::string> expected_reference_status(ReferenceMode mode);
// A trigger mode as given by a caller; InvalidSweepError when unknown.
SweepTriggerMode coerce_sweep_trigger_mode(const TriggerModeArg& trigger_mode);

// What a trigger mode puts into the instrument.
struct TriggerSettings {
  std::string command;           // "TRIG:OFF" or "TRIG:SWEEP"
  int step_mode = 0;             // INIT:STEPMODE value
  bool arm_only = false;         // start only arms the sweep
  std::string expected_trigger;  // TRIG? answer after configuration
};
TriggerSettings trigger_settings(SweepTriggerMode mode);

// The refusal of spur mode by firmware that has none.
inline constexpr const char* SPUR_MODE_UNSUPPORTED = "Device mode is not supported by this firmware";

// ---- The controller -----------------------------------------------------------

// Safety-first controller of one ZYL-7000 synthesizer module over a
// ZYLConnection. Connecting and synchronising only read; every write is
// followed by a readback that must confirm it exactly; RF and sweeps start
// only when every safety rule agrees.
//
// Callers run one operation at a time (the RF switch alone guards itself
// with the operation lock); each command is serialised by the connection.
// The public readings (connection_state(), identity(), capabilities(),
// state(), communication_fault()) are safe from any thread and return
// copies.
class ZYL7000Controller {
 public:
  // Registers the controller's fault procedure with the connection. Sends
  // nothing. Waits (reference settling, lock polls, list pauses) use the
  // connection's clock.
  explicit ZYL7000Controller(std::shared_ptr<ZYLConnection> connection,
                             std::shared_ptr<spdlog::logger> logger = nullptr);
  ~ZYL7000Controller();
  ZYL7000Controller(const ZYL7000Controller&) = delete;
  ZYL7000Controller& operator=(const ZYL7000Controller&) = delete;

  const std::shared_ptr<ZYLConnection>& connection() const { return connection_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
  ConnectionState connection_state() const { return connection_state_.load(); }
  std::optional<DeviceIdentity> identity() const;
  std::optional<DeviceCapabilities> capabilities() const;
  std::optional<DeviceState> state() const;
  std::optional<std::string> communication_fault() const;
  // Frequencies of the last list sweep transferred (empty until then).
  std::vector<double> configured_list() const;

  // Connection, identity and state.
  std::vector<std::string> discover();
  DeviceIdentity connect(const std::optional<std::string>& port = std::nullopt);
  DeviceState synchronize_state();
  DeviceState synchronize_core_state();
  DeviceState synchronize_reference_state();
  std::optional<std::int64_t> read_sweep_index();
  std::pair<std::optional<std::int64_t>, RFState> read_sweep_activity();
  std::string get_unit_name();
  std::string set_unit_name(std::string_view name);
  int get_spur_mode();
  // The spur mode, or none when the firmware has no spur mode (the other
  // failures of get_spur_mode stay).
  std::optional<int> read_spur_mode();
  int set_spur_mode(std::int64_t mode);
  std::string save_state();
  std::optional<bool> get_buzzer_enabled();
  bool set_buzzer_enabled(bool enabled);

  // CW settings and RF output.
  void validate_frequency(double frequency_hz) const;
  double set_frequency_hz(const NumericArg& frequency_hz);
  void validate_power(double power_dbm, double frequency_hz) const;
  double set_power_dbm(const NumericArg& power_dbm);
  void validate_phase(double degrees, double frequency_hz) const;
  bool set_phase_enabled(BoolArg enabled);
  double set_phase_degrees(const NumericArg& degrees);
  std::vector<std::string> rf_safety_issues() const;
  void assert_rf_safe() const;
  RFState set_rf_enabled(BoolArg enabled);

  // Sweeps.
  std::int64_t calculate_sweep_points(double start_hz, double stop_hz, double step_hz) const;
  void validate_sweep_dwell(double dwell_ms) const;
  void validate_power_for_sweep(double power_dbm, double start_hz, double stop_hz) const;
  // Lists may hold numbers or texts; the overloads for plain number lists
  // are templates only so that a braced list picks exactly one of them.
  std::vector<double> validate_frequency_list(const std::vector<NumericArg>& frequencies) const;
  template <class Alloc = std::allocator<double>>
  std::vector<double> validate_frequency_list(const std::vector<double, Alloc>& frequencies) const {
    return check_frequency_list(std::vector<double>(frequencies.begin(), frequencies.end()));
  }
  void validate_power_for_frequency_list(double power_dbm, const std::vector<NumericArg>& frequencies) const;
  template <class Alloc = std::allocator<double>>
  void validate_power_for_frequency_list(double power_dbm, const std::vector<double, Alloc>& frequencies) const {
    check_power_for_list(power_dbm, std::vector<double>(frequencies.begin(), frequencies.end()));
  }
  FrequencySweepResult configure_frequency_sweep(const NumericArg& start_hz, const NumericArg& stop_hz,
                                                 const NumericArg& step_hz, const NumericArg& dwell_ms,
                                                 BoolArg continuous = false, BoolArg rf_off_at_end = true,
                                                 const TriggerModeArg& trigger_mode = SweepTriggerMode::INTERNAL);
  ListSweepResult configure_list_sweep(const std::vector<NumericArg>& frequencies_hz, const NumericArg& dwell_ms,
                                       std::string_view direction = "UP", BoolArg continuous = false,
                                       BoolArg rf_off_at_end = true,
                                       const TriggerModeArg& trigger_mode = SweepTriggerMode::INTERNAL);
  template <class Alloc = std::allocator<double>>
  ListSweepResult configure_list_sweep(const std::vector<double, Alloc>& frequencies_hz, const NumericArg& dwell_ms,
                                       std::string_view direction = "UP", BoolArg continuous = false,
                                       BoolArg rf_off_at_end = true,
                                       const TriggerModeArg& trigger_mode = SweepTriggerMode::INTERNAL) {
    return configure_list_sweep(std::vector<NumericArg>(frequencies_hz.begin(), frequencies_hz.end()), dwell_ms,
                                direction, continuous, rf_off_at_end, trigger_mode);
  }
  SweepState start_frequency_sweep(bool enable_rf = false,
                                   const TriggerModeArg& trigger_mode = SweepTriggerMode::INTERNAL);
  SweepState start_list_sweep(bool enable_rf = false,
                              const TriggerModeArg& trigger_mode = SweepTriggerMode::INTERNAL);
  DeviceState send_bus_trigger();
  ShutdownResult stop_sweep();
  DeviceState disarm_configured_sweep();
  ShutdownResult stop_sweep_keep_rf_on(const NumericArg& final_frequency_hz);
  std::vector<std::string> sweep_start_safety_issues(std::string_view required_mode = "SCAN") const;

  // Reference clock, start-up and shutdown.
  ReferenceResult set_reference_mode(const ReferenceModeArg& mode);
  // From the given state, or the controller's own when none is given; no query.
  ReferenceInfo reference_info_from_state(const std::optional<DeviceState>& state = std::nullopt) const;
  DeviceState initialize_safe_startup();
  ShutdownResult attempt_safe_shutdown();
  std::optional<ShutdownResult> disconnect(bool attempt_safe_shutdown = false);

 private:
  struct Health {
    std::string status;
    std::optional<bool> oven_cold;
  };

  std::vector<double> check_frequency_list(const std::vector<double>& frequencies) const;
  void check_power_for_list(double power_dbm, const std::vector<double>& frequencies) const;
  // A copy of the state; UnsafeStateError(`missing`) when there is none.
  DeviceState current_state(const char* missing) const;

  // Preconditions.
  void require_verified() const;
  DeviceCapabilities require_capabilities() const;
  bool has_state() const;
  // Applies `edit` to the state when there is one, under the data lock.
  // `edit` must not talk to the instrument.
  template <class Edit>
  void edit_state(Edit&& edit);

  // Queries. Every answer goes through ask(): one the line garbled (noise
  // outside ASCII) is no answer, and a number that cannot be read from an
  // answer is none either; both put the controller into its fault state,
  // as a lost link does, since the output can no longer be vouched for.
  std::string ask(std::string_view command, bool polling = false);
  double number_in(std::string_view answer);
  std::int64_t integer_in(std::string_view answer);
  std::optional<std::string> optional_query(std::string_view command, bool polling = false);
  std::optional<double> optional_number(std::string_view command, bool polling = false);
  std::optional<std::int64_t> optional_integer(std::string_view command, bool polling = false);
  double query_number(std::string_view command);
  std::string query_word(std::string_view command);  // stripped, upper case

  // Connecting.
  DeviceIdentity read_identity();
  DeviceCapabilities read_capabilities(const std::string& model);
  SweepState derived_sweep_state(const std::optional<std::string>& answer) const;
  void read_reference_fields(bool polling);
  void read_sweep_run_fields(bool polling);
  void clear_fault();
  void on_communication_fault(const CommunicationError& error);

  // CW and RF.
  double confirm_cw_change_safe(const std::string& feature);
  double confirm_cw_setting_change_allowed(const std::string& feature);
  double read_cw_facts(const std::string& feature);
  std::optional<std::string> reference_safety_issue() const;
  void prepare_cw_output_for_rf_on();
  RFState write_and_confirm_rf_state(std::string_view requested);

  // Sweeps.
  SweepState start_sweep(const std::string& required_mode, bool enable_rf, const TriggerModeArg& trigger_mode);

  // Reference.
  std::pair<std::string, std::optional<bool>> force_auto_reference();
  std::pair<std::string, std::optional<bool>> force_internal_reference();
  Health read_reference_health();
  Health wait_for_reference_lock(const std::string& expected_status);
  Health wait_for_any_reference_lock();
  ReferenceInfo query_reference_info();
  void store_reference_health(const Health& health);

  const std::shared_ptr<ZYLConnection> connection_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::atomic<ConnectionState> connection_state_{ConnectionState::DISCONNECTED};

  mutable std::mutex data_mutex_;  // guards the records below
  std::optional<DeviceIdentity> identity_;
  std::optional<DeviceCapabilities> capabilities_;
  std::optional<DeviceState> state_;
  std::optional<std::string> communication_fault_;
  std::optional<bool> buzzer_readback_supported_;
  std::vector<double> configured_list_;

  std::recursive_mutex operation_lock_;  // held by the RF switch
};

template <class Edit>
void ZYL7000Controller::edit_state(Edit&& edit) {
  std::lock_guard guard(data_mutex_);
  if (state_) edit(*state_);
}

}  // namespace zyl::instrument
