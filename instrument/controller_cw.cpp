// CW frequency, power and phase, and the RF output with its safety rules.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "instrument/constants.hpp"
#include "instrument/controller_detail.hpp"
#include "instrument/formatting.hpp"
#include "instrument/limits.hpp"
#include "instrument/parsing.hpp"
#include "instrument/zyl7000_controller.hpp"

namespace zyl::instrument {

using detail::append_environment_issues;
using detail::join;
namespace {

// Changes CW settings and the RF output by writing a command, reading the result back and throwing
// when the two differ. The numeric setters convert the caller's value first, then read the live
// sweep state, refuse unless it is OFF, and only then write; the confirmed reading goes into the
// shared device state through edit_state. Switching RF on runs a longer chain: synchronize_state
// refreshes the cached state, the safety rules judge that cache, the CW frequency is written
// again, and then the output command goes out. The order matters because the rules and the
// frequency rewrite both work from the cached state.
std::string phase_minimum_message(const DeviceCapabilities& capabilities) {
  return "Phase control requires at least " +
         format_g(static_cast<double>(capabilities.phase_minimum_hz) / 1000000.0) + " MHz";
}

}  // namespace

// ---- Validation ----------------------------------------------------------------------

void ZYL7000Controller::validate_frequency(double frequency_hz) const {
  // The range comes from the connected model's capabilities, so the same frequency can pass on one
  // model and throw on another. This only checks; bringing a request into range is left to the
  // callers.
  const DeviceCapabilities capabilities = require_capabilities();
  const Limit range = limits::frequency_hz(capabilities);
  if (!range.contains(frequency_hz))
    throw InvalidFrequencyError("Frequency " + format_g(frequency_hz) + " Hz is outside the verified range " +
                                format_g(range.minimum) + "\u2013" + format_g(range.maximum) + " Hz for " +
                                capabilities.model);
}

// The power limits are the same at every frequency. The frequency is still checked, so a valid
// power is refused when the output frequency itself is outside the model's range.
void ZYL7000Controller::validate_power(double power_dbm, double frequency_hz) const {
  require_capabilities();
  validate_frequency(frequency_hz);
  if (!limits::POWER_DBM.contains(power_dbm))
    throw InvalidPowerError("Power " + format_g(power_dbm) + " dBm is outside the verified limits " +
                            format_g(PRODUCT_MIN_POWER_DBM) + "\u2013" + format_g(PRODUCT_MAX_POWER_DBM) + " dBm");
}

// Expects degrees that are already wrapped, as set_phase_degrees passes them. The frequency is
// tested first, so below the phase minimum the caller hears about the frequency even if the angle
// is bad too.
void ZYL7000Controller::validate_phase(double degrees, double frequency_hz) const {
  const DeviceCapabilities capabilities = require_capabilities();
  if (frequency_hz < static_cast<double>(capabilities.phase_minimum_hz))
    throw InvalidPhaseError(phase_minimum_message(capabilities));
  if (!limits::PHASE_DEGREES.contains(degrees)) throw InvalidPhaseError("Phase must be between 0 and 359 degrees");
}

// ---- Pre-write checks ---------------------------------------------------------------------

double ZYL7000Controller::read_cw_facts(const std::string& feature) {
  require_verified();
  if (!has_state()) throw UnsafeStateError("Device state must be synchronized before changing " + lower(feature));
  const double frequency = query_number("FREQ:CW?");
  const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
  const SweepState sweep = parse_sweep_state(optional_query("SWE:MODE?"));
  // Stored in one step after all three queries have succeeded. A query that throws leaves the
  // earlier cached values as they were, with no mix of old and new.
  edit_state([&](DeviceState& state) {
    state.frequency_hz = frequency;
    state.rf_state = rf;
    state.sweep_state = sweep;
  });
  return frequency;
}

// The milder of the two gates: the sweep must be OFF, but RF may be on. Both phase setters use it,
// so phase can be changed while the output is live.
double ZYL7000Controller::confirm_cw_setting_change_allowed(const std::string& feature) {
  const double frequency = read_cw_facts(feature);
  if (current_state("Device state must be synchronized").sweep_state != SweepState::OFF)
    throw UnsafeStateError(feature + " cannot be changed unless sweep is confirmed OFF");
  return frequency;
}

// The strict gate: RF must read back as OFF, and any other RF state refuses the change. Returns
// the live frequency for the caller's own range checks.
double ZYL7000Controller::confirm_cw_change_safe(const std::string& feature) {
  const double frequency = read_cw_facts(feature);
  const DeviceState facts = current_state("Device state must be synchronized");
  if (facts.rf_state != RFState::OFF)
    throw UnsafeStateError(feature + " cannot be changed unless RF is confirmed OFF");
  // A configured but unstarted sweep may be reconfigured.
  const bool reconfiguring = feature == "Sweep" || feature == "List sweep";
  // The feature text decides here as well as filling the messages, and the match is exact. With a
  // CONFIGURED sweep, "List sweep" passes while "Phase" throws, so rewording the text a caller
  // passes would change what is allowed.
  const bool sweep_ok = facts.sweep_state == SweepState::OFF ||
                        (reconfiguring && facts.sweep_state == SweepState::CONFIGURED);
  if (!sweep_ok) throw UnsafeStateError(feature + " cannot be changed unless sweep is confirmed OFF");
  return frequency;
}

// ---- CW settings ------------------------------------------------------------------------------

double ZYL7000Controller::set_frequency_hz(const NumericArg& frequency_hz) {
  require_verified();
  if (!has_state()) throw UnsafeStateError("Device state must be synchronized before changing frequency");
  const auto value = frequency_hz.to_real();
  if (!value) throw InvalidFrequencyError("Frequency must be numeric");
  // NumericArg accepts "inf" and "nan" as numbers, so they have to be stopped here. This comes
  // before the limit rule so that infinity is refused and not treated as a very high request.
  if (!std::isfinite(*value)) throw InvalidFrequencyError("Frequency must be finite");
  // Out-of-range requests go to the nearest limit rather than being refused
  // (the rule book's rule for the CW frequency).
  const double requested = limits::frequency_hz(require_capabilities()).apply(*value);
  validate_frequency(requested);

  const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
  const SweepState sweep = parse_sweep_state(optional_query("SWE:MODE?"));
  // Saved before the sweep check, so a refused change still leaves the cache with the states just
  // read.
  edit_state([&](DeviceState& state) {
    state.rf_state = rf;
    state.sweep_state = sweep;
  });
  if (sweep != SweepState::OFF) throw UnsafeStateError("Frequency cannot be changed unless sweep is confirmed OFF");

  connection_->write("FREQ:CW " + format_hz(requested) + "Hz");
  const double confirmed = query_number("FREQ:CW?");
  // The comparison is exact, with no tolerance. On a mismatch the cached frequency keeps its
  // earlier value and the caller gets an exception.
  if (confirmed != requested) {
    logger_->error("Frequency verification failed: requested={}Hz readback={}Hz", shortest_real(requested),
                   shortest_real(confirmed));
    throw CommandVerificationError("Frequency readback " + format_g(confirmed) +
                                   " Hz does not match requested value " + format_g(requested) + " Hz");
  }
  edit_state([&](DeviceState& state) { state.frequency_hz = confirmed; });
  logger_->info("CW frequency confirmed at {} Hz", shortest_real(confirmed));
  return confirmed;
}

double ZYL7000Controller::set_power_dbm(const NumericArg& power_dbm) {
  require_verified();
  if (!has_state()) throw UnsafeStateError("Device state must be synchronized before changing power");
  const auto value = power_dbm.to_real();
  if (!value) throw InvalidPowerError("Power must be numeric");
  if (!std::isfinite(*value)) throw InvalidPowerError("Power must be finite");
  // Applied before any query, so the validation, the command and the readback comparison all use
  // the same adjusted value and not the caller's original one.
  const double requested = limits::POWER_DBM.apply(*value);

  // The instrument's actual frequency, not the cached one.
  const double frequency = query_number("FREQ:CW?");
  const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
  const SweepState sweep = parse_sweep_state(optional_query("SWE:MODE?"));
  edit_state([&](DeviceState& state) {
    state.frequency_hz = frequency;
    state.rf_state = rf;
    state.sweep_state = sweep;
  });
  if (sweep != SweepState::OFF) throw UnsafeStateError("Power cannot be changed unless sweep is confirmed OFF");
  // Uses the frequency just read from the instrument, so a change made since the last
  // synchronization is taken into account before the power command goes out.
  validate_power(requested, frequency);

  connection_->write("POWER " + format_plus_g(requested) + "dBm");
  const double confirmed = query_number("POWER?");
  if (confirmed != requested) {
    logger_->error("Power verification failed: requested={}dBm readback={}dBm", shortest_real(requested),
                   shortest_real(confirmed));
    throw CommandVerificationError("Power readback " + format_g(confirmed) + " dBm does not match requested value " +
                                   format_g(requested) + " dBm");
  }
  edit_state([&](DeviceState& state) { state.power_dbm = confirmed; });
  logger_->info("CW power confirmed at {} dBm", shortest_real(confirmed));
  return confirmed;
}

// Returns the confirmed mode. The frequency tested against the phase minimum is the live one
// returned by the sweep gate, and the cache is edited only after the readback matches.
bool ZYL7000Controller::set_phase_enabled(BoolArg enabled) {
  const double frequency = confirm_cw_setting_change_allowed("Phase mode");
  const DeviceCapabilities capabilities = require_capabilities();
  // Applies to switching phase mode off as well as on.
  if (frequency < static_cast<double>(capabilities.phase_minimum_hz))
    throw InvalidPhaseError(phase_minimum_message(capabilities));
  const std::string requested = enabled ? "ON" : "OFF";
  connection_->write("PHASE:MODE " + requested);
  const std::string response = query_word("PHASE:MODE?");
  // A reply that is neither word is reported apart from a clear contradiction. Asking for ON and
  // reading OFF gives the mismatch error below; any other text gives this one, with the reply
  // quoted.
  if (response != "ON" && response != "OFF")
    throw CommandVerificationError("Unrecognized phase-mode readback: " + quote_repr(response));
  if (response != requested)
    throw CommandVerificationError("Phase-mode readback " + response + " does not match requested " + requested);
  const bool confirmed = response == "ON";
  edit_state([&](DeviceState& state) {
    state.phase_supported = true;
    state.phase_enabled = confirmed;
  });
  logger_->info("Phase mode confirmed {}", bool_text(confirmed));
  return confirmed;
}

double ZYL7000Controller::set_phase_degrees(const NumericArg& degrees) {
  // Conversion and wrapping need no instrument traffic, so a bad argument fails before any query
  // is sent.
  const auto value = degrees.to_real();
  if (!value) throw InvalidPhaseError("Phase must be numeric");
  if (!std::isfinite(*value)) throw InvalidPhaseError("Phase must be finite");
  // Into [0, 360): -30 -> 330, 725 -> 5.
  const double requested = limits::PHASE_DEGREES.apply(*value);

  const double frequency = confirm_cw_setting_change_allowed("Phase");
  validate_phase(requested, frequency);
  // Phase mode is asked for afresh and not taken from the cache, because it may have changed since
  // the last readback.
  const std::string mode = query_word("PHASE:MODE?");
  if (mode != "ON") {
    edit_state([&](DeviceState& state) {
      // OFF is stored as false, and any other reply as no value, so the cache never claims a mode
      // the instrument did not state.
      state.phase_enabled = mode == "OFF" ? std::optional<bool>(false) : std::nullopt;
    });
    throw UnsafeStateError("Phase angle cannot be changed unless phase mode is confirmed ON");
  }
  edit_state([&](DeviceState& state) {
    state.phase_supported = true;
    state.phase_enabled = true;
  });
  connection_->write("PHASE " + format_g(requested));
  const double confirmed = query_number("PHASE?");
  if (confirmed != requested) {
    logger_->error("Phase verification failed: requested={} readback={}", shortest_real(requested),
                   shortest_real(confirmed));
    throw CommandVerificationError("Phase readback " + format_g(confirmed) +
                                   " degrees does not match requested value " + format_g(requested) + " degrees");
  }
  edit_state([&](DeviceState& state) { state.phase_degrees = confirmed; });
  logger_->info("Phase confirmed at {} degrees", shortest_real(confirmed));
  return confirmed;
}

// ---- RF safety ----------------------------------------------------------------------------------

std::optional<std::string> ZYL7000Controller::reference_safety_issue() const {
  const auto current = state();
  if (!current) return "device state has not been synchronized";
  const std::string mode = current->reference_mode ? upper(strip(*current->reference_mode)) : std::string();
  const std::string status = current->reference_status ? upper(strip(*current->reference_status)) : std::string();
  if (mode.empty()) return "reference mode is unknown";
  if (status.empty()) return "reference status is unknown";
  if (mode == "OFF" && status != "DIRECT100") return "external 100 MHz reference status is " + status;
  if (mode == "INT" && status != "INTLOCK") return "internal reference status is " + status;
  if (mode == "EXT" && status != "EXTLOCK") return "external 10 MHz reference status is " + status;
  if (mode == "FREE" && status != "FREE") return "free-running reference status is " + status;
  // In AUTO the instrument may settle on any of three sources, so each of their good states is
  // accepted. FREE is not among them.
  if (mode == "AUTO" && status != "EXTLOCK" && status != "INTLOCK" && status != "DIRECT100")
    return "auto reference status is " + status;
  // Catches modes that none of the pairings above cover. A new mode needs both its own pairing and
  // an entry here, or it stays refused.
  if (mode != "EXT" && mode != "INT" && mode != "OFF" && mode != "AUTO" && mode != "FREE")
    return "reference mode is unsupported or unsafe: " + mode;
  return std::nullopt;
}


// Collects every issue instead of stopping at the first, so the operator sees them together. It
// sends no queries and judges the cached state, which is why set_rf_enabled synchronizes
// beforehand.
std::vector<std::string> ZYL7000Controller::rf_safety_issues() const {
  std::vector<std::string> issues;
  if (connection_state_.load() != ConnectionState::VERIFIED) issues.emplace_back("device connection is not verified");
  if (!connection_->available()) issues.emplace_back("serial communication is unavailable");
  if (const auto fault = communication_fault()) issues.push_back("communication fault: " + *fault);
  const auto current = state();
  if (!current) {
    issues.emplace_back("device state has not been synchronized");
    // All later checks read the cached state, so without one there is nothing more to judge.
    return issues;
  }
  // A thrown rule becomes an entry in the list, so the remaining checks still run.
  try {
    validate_frequency(current->frequency_hz);
  } catch (const ZYLError& error) {
    issues.emplace_back(error.what());
  }
  try {
    validate_power(current->power_dbm, current->frequency_hz);
  } catch (const ZYLError& error) {
    issues.emplace_back(error.what());
  }
  append_environment_issues(*current, issues);
  if (const auto issue = reference_safety_issue()) issues.push_back(*issue);
  if (current->sweep_state != SweepState::OFF) issues.emplace_back("sweep state is not confirmed OFF");
  return issues;
}

// Turns the list into one exception, for example "RF cannot be enabled: reference mode is unknown;
// sweep state is not confirmed OFF".
void ZYL7000Controller::assert_rf_safe() const {
  const auto issues = rf_safety_issues();
  if (issues.empty()) return;
  const std::string joined = join(issues, "; ");
  logger_->warn("RF safety validation failed: {}", joined);
  throw UnsafeStateError("RF cannot be enabled: " + joined);
}

void ZYL7000Controller::prepare_cw_output_for_rf_on() {
  // The instrument can sit in a non-CW output context while reporting sweep
  // off, so the CW frequency goes out again right before every RF-on.
  const auto current = state();
  if (!current) throw UnsafeStateError("Device state must be synchronized before RF ON");
  const double frequency = current->frequency_hz;
  validate_frequency(frequency);
  validate_power(current->power_dbm, frequency);
  connection_->write("FREQ:CW " + format_hz(frequency) + "Hz");
  const double confirmed = query_number("FREQ:CW?");
  if (confirmed != frequency)
    throw CommandVerificationError("CW frequency readback " + format_g(confirmed) +
                                   " Hz does not match requested value " + format_g(frequency) + " Hz before RF ON");
  edit_state([&](DeviceState& state) { state.frequency_hz = confirmed; });
}

// Returns whatever state the instrument reports, without comparing it to the request or touching
// the cache; set_rf_enabled does both.
RFState ZYL7000Controller::write_and_confirm_rf_state(std::string_view requested) {
  connection_->write("OUTP:STAT " + std::string(requested));
  return parse_rf_state(ask("OUTP:STAT?"));
}

RFState ZYL7000Controller::set_rf_enabled(BoolArg enabled) {
  // Held through the whole sequence, retry included, so no other holder of this lock can act
  // between the safety checks and the RF command.
  std::lock_guard guard(operation_lock_);
  // Switching off needs nothing but an open link, even in FAULT.
  if (!connection_->available()) throw CommunicationError("Serial connection is unavailable");
  const std::string requested = enabled ? "ON" : "OFF";
  if (enabled) {
    require_verified();
    synchronize_state();
    assert_rf_safe();
    prepare_cw_output_for_rf_on();
  }
  RFState confirmed = write_and_confirm_rf_state(requested);
  // The cache takes the reported state even when it is not the one asked for.
  edit_state([&](DeviceState& state) { state.rf_state = confirmed; });

  // Only a readback other than ON leads to the retry. A failed safety check or a thrown error in
  // the first attempt has already left the method.
  if (enabled && confirmed != RFState::ON) {
    logger_->warn("RF ON was refused; forcing Auto Detect reference and retrying once");
    // The retry repeats the full chain, since changing the reference makes the earlier checks
    // stale. If it throws while the link still works, the error is only logged, confirmed keeps
    // the first readback, and the mismatch below raises the final error.
    try {
      force_auto_reference();
      synchronize_state();
      assert_rf_safe();
      prepare_cw_output_for_rf_on();
      const RFState retried = write_and_confirm_rf_state(requested);
      edit_state([&](DeviceState& state) { state.rf_state = retried; });
      confirmed = retried;
    } catch (const ZYLError& error) {
      logger_->warn("RF ON recovery retry failed\n{}", error.what());
      // The link failed part way through the retry, perhaps after its RF-on
      // went out: the first readback no longer tells what the output does.
      if (connection_state_.load() == ConnectionState::FAULT) throw;
    }
  }

  // Serves both directions: an OFF request that does not read back as OFF also throws, without a
  // retry.
  const RFState wanted = enabled ? RFState::ON : RFState::OFF;
  if (confirmed != wanted) {
    std::string details;
    if (const auto current = state()) {
      const auto or_unknown = [](const std::optional<std::string>& text) {
        return text && !text->empty() ? *text : std::string("unknown");
      };
      details = "; reference mode=" + or_unknown(current->reference_mode) +
                ", reference status=" + or_unknown(current->reference_status) +
                ", sweep=" + std::string(to_text(current->sweep_state));
    }
    logger_->error("RF verification failed: requested={} readback={}", requested, to_text(confirmed));
    throw CommandVerificationError("RF readback " + upper(to_text(confirmed)) + " does not match requested state " +
                                   requested + details);
  }
  logger_->warn("RF state confirmed {}", to_text(confirmed));
  return confirmed;
}

}  // namespace zyl::instrument
