// Frequency and list sweeps: validation, transfer with readback, start or
// arm, bus trigger, disarm and stop.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "instrument/constants.hpp"
#include "instrument/controller_detail.hpp"
#include "instrument/decimal.hpp"
#include "instrument/formatting.hpp"
#include "instrument/parsing.hpp"
#include "instrument/zyl7000_controller.hpp"

namespace zyl::instrument {

using detail::append_environment_issues;
using detail::join;

// Validates, loads, starts, triggers and stops frequency and list sweeps. Configuring checks the
// request, writes the setup, reads it back and marks the shared DeviceState as CONFIGURED once
// everything matches. Starting synchronizes that state again, collects safety issues from it, and
// then either starts the sweep or leaves it armed for a trigger; a sweep must therefore be
// configured before it is started. An armed bus sweep is fired by send_bus_trigger. Failures while
// starting lead to the full shutdown sequence, while disarming keeps the loaded setup.
SweepTriggerMode coerce_sweep_trigger_mode(const TriggerModeArg& trigger_mode) {
  if (const auto* member = std::get_if<SweepTriggerMode>(&trigger_mode.value())) return *member;
  const std::string text = strip(std::get<std::string>(trigger_mode.value()));
  const std::string name = upper(text);
  for (const auto& entry : EnumTable<SweepTriggerMode>::entries) {
    // The value must match the trimmed text exactly, whereas the name is compared with the
    // upper-cased text, so names are accepted in either case.
    if (entry.value == text || entry.name == name) return entry.member;
  }
  throw InvalidSweepError("Unsupported sweep trigger mode: " + quote_repr(std::get<std::string>(trigger_mode.value())));
}

// Gives the command to send, the step mode and the TRIG? answer expected back. BUS, for example,
// sends TRIG:OFF with step mode 1 and expects OFF. INTERNAL and BUS_FULL send the same settings to
// the instrument; they part in start_sweep, which sends INIT:IMM at once for INTERNAL and holds it
// back for BUS_FULL.
TriggerSettings trigger_settings(SweepTriggerMode mode) {
  switch (mode) {
    case SweepTriggerMode::INTERNAL: return {"TRIG:OFF", 0, false, "OFF"};
    case SweepTriggerMode::BUS_FULL: return {"TRIG:OFF", 0, true, "OFF"};
    case SweepTriggerMode::BUS: return {"TRIG:OFF", 1, true, "OFF"};
    case SweepTriggerMode::BUS_INF: return {"TRIG:OFF", 2, true, "OFF"};
    case SweepTriggerMode::EXTERNAL_FULL: return {"TRIG:SWEEP", 0, true, "SWEEP"};
    case SweepTriggerMode::EXTERNAL_STEP_DWELL: return {"TRIG:SWEEP", 1, true, "SWEEP"};
    case SweepTriggerMode::EXTERNAL_STEP_INF: return {"TRIG:SWEEP", 2, true, "SWEEP"};
  }
  // Reached when the value is none of the listed enumerators, for instance after a cast from an
  // integer.
  throw InvalidSweepError("Unsupported sweep trigger mode: " + detail::joined_values<SweepTriggerMode>());
}

// ---- Validation ---------------------------------------------------------------------------

std::int64_t ZYL7000Controller::calculate_sweep_points(double start_hz, double stop_hz, double step_hz) const {
  const DeviceCapabilities capabilities = require_capabilities();
  validate_frequency(start_hz);
  validate_frequency(stop_hz);
  // Written as a negation so that NaN is refused too, as every comparison with NaN is false.
  // Positive infinity passes this test and is caught by the next one.
  if (!(step_hz > 0)) throw InvalidSweepError("Sweep step must be greater than zero");
  if (!std::isfinite(step_hz)) throw InvalidSweepError("Invalid sweep frequency values");

  // Exact decimal arithmetic on the shortest texts, so 0.1 is one tenth.
  const Decimal span = (Decimal::from_double(stop_hz) - Decimal::from_double(start_hz)).abs();
  // From 1,000,000 to 2,000,000 Hz in steps of 250,000 Hz the quotient is 4, which is exact. A
  // step of 300,000 Hz gives 3.33..., which is refused instead of being rounded. The absolute span
  // makes downward sweeps count the same way.
  const Decimal::Quotient quotient = span.divided_by(Decimal::from_double(step_hz));
  // A quotient with 28 or more integer digits is whole at 28 significant
  // digits anyway (and far beyond any point limit).
  const bool whole = quotient.exact || quotient.whole.str().size() >= 28;
  if (!whole) throw InvalidSweepError("Sweep span must be exactly divisible by the requested step");
  // One more than the number of steps, because both ends are points: 4 steps make 5 points. Equal
  // start and stop give 1 point and fail the minimum of 2.
  const Decimal::Integer points = quotient.whole + 1;
  if (points < 2 || points > capabilities.maximum_sweep_points)
    throw InvalidSweepError("Sweep requires " + points.str() + " points; supported range is 2\u2013" +
                            std::to_string(capabilities.maximum_sweep_points));
  // The range check has to come first. It is done on the big integer, so an enormous quotient is
  // refused before it is narrowed to 64 bits.
  return points.convert_to<std::int64_t>();
}

void ZYL7000Controller::validate_sweep_dwell(double dwell_ms) const {
  const DeviceCapabilities capabilities = require_capabilities();
  // Both limits are inclusive. The negated form also turns away NaN, which would slip through a
  // pair of plain "less than" and "greater than" tests.
  if (!(dwell_ms >= static_cast<double>(capabilities.minimum_sweep_dwell_ms) &&
        dwell_ms <= static_cast<double>(capabilities.maximum_sweep_dwell_ms)))
    throw InvalidSweepError(fmt::format("Dwell must be {}\u2013{} ms", capabilities.minimum_sweep_dwell_ms,
                                        capabilities.maximum_sweep_dwell_ms));
}

// Tests the power at the ends of the span and at the edges of each band inside it, not at every
// sweep point. For a sweep from 1 to 5 GHz and a band from 2 to 3 GHz, the samples are 1, 2, 3 and
// 5 GHz. Start and stop may come in either order.
void ZYL7000Controller::validate_power_for_sweep(double power_dbm, double start_hz, double stop_hz) const {
  const DeviceCapabilities capabilities = require_capabilities();
  const double lower = std::min(start_hz, stop_hz);
  const double upper = std::max(start_hz, stop_hz);
  validate_frequency(lower);
  validate_frequency(upper);
  std::vector<double> samples{lower, upper};
  for (const auto& band : capabilities.bands) {
    const auto band_min = static_cast<double>(band.minimum_hz);
    const auto band_max = static_cast<double>(band.maximum_hz);
    // Skips bands wholly outside the span. A band that merely touches one end is kept.
    if (band_max < lower || band_min > upper) continue;
    // Band edges are clipped to the span, so no frequency outside the sweep is tested. A band from
    // 0.5 to 3 GHz in a sweep from 1 to 5 GHz adds 1 and 3 GHz.
    samples.push_back(std::max(band_min, lower));
    samples.push_back(std::min(band_max, upper));
  }
  // Sorting makes the lowest failing frequency the one that is reported. Clipping can produce
  // duplicates, which merely repeat a check.
  std::sort(samples.begin(), samples.end());
  for (double frequency : samples) validate_power(power_dbm, frequency);
}

// Converts the arguments and leaves the limits to check_frequency_list. One non-numeric entry
// rejects the whole list, even when the list is also too short or too long.
std::vector<double> ZYL7000Controller::validate_frequency_list(const std::vector<NumericArg>& frequencies) const {
  std::vector<double> values;
  values.reserve(frequencies.size());
  for (const auto& entry : frequencies) {
    const auto value = entry.to_real();
    if (!value) throw InvalidSweepError("List sweep frequencies must be numeric");
    values.push_back(*value);
  }
  return check_frequency_list(values);
}

// Returns the list as given: order and duplicates are kept, since the entries are sent to the
// instrument in this order.
std::vector<double> ZYL7000Controller::check_frequency_list(const std::vector<double>& frequencies) const {
  const DeviceCapabilities capabilities = require_capabilities();
  if (frequencies.size() < 2) throw InvalidSweepError("List sweep requires at least 2 frequencies");
  if (static_cast<std::int64_t>(frequencies.size()) > capabilities.maximum_list_points)
    throw InvalidSweepError(fmt::format("List sweep supports at most {} frequencies", capabilities.maximum_list_points));
  for (std::size_t i = 0; i < frequencies.size(); ++i) {
    // Tested ahead of validate_frequency so that NaN and infinity get their own message. Positions
    // in messages count from 1.
    if (!std::isfinite(frequencies[i]))
      throw InvalidSweepError(fmt::format("List frequency #{} must be finite", i + 1));
    try {
      validate_frequency(frequencies[i]);
    } catch (const InvalidFrequencyError& error) {
      // Rethrows the same error type with the position added, so handlers for
      // InvalidFrequencyError still work.
      throw InvalidFrequencyError(fmt::format("List frequency #{} is invalid: {}", i + 1, error.what()));
    }
  }
  return frequencies;
}

void ZYL7000Controller::validate_power_for_frequency_list(double power_dbm,
                                                          const std::vector<NumericArg>& frequencies) const {
  check_power_for_list(power_dbm, validate_frequency_list(frequencies));
}

// Checks every entry, unlike validate_power_for_sweep, which samples band edges. The list itself
// is validated again first, because sweep_start_safety_issues passes in a list stored earlier.
void ZYL7000Controller::check_power_for_list(double power_dbm, const std::vector<double>& frequencies) const {
  const auto values = check_frequency_list(frequencies);
  for (std::size_t i = 0; i < values.size(); ++i) {
    try {
      validate_power(power_dbm, values[i]);
    } catch (const InvalidPowerError& error) {
      throw InvalidPowerError(fmt::format("Power is invalid for list frequency #{}: {}", i + 1, error.what()));
    }
  }
}

// ---- Configuration ---------------------------------------------------------------------------

FrequencySweepResult ZYL7000Controller::configure_frequency_sweep(const NumericArg& start_arg,
                                                                  const NumericArg& stop_arg,
                                                                  const NumericArg& step_arg,
                                                                  const NumericArg& dwell_arg, BoolArg continuous,
                                                                  BoolArg rf_off_at_end,
                                                                  const TriggerModeArg& trigger_mode) {
  const auto start_value = start_arg.to_real();
  const auto stop_value = stop_arg.to_real();
  const auto step_value = step_arg.to_real();
  const auto dwell_value = dwell_arg.to_real();
  // All four conversions are tested together, so the message does not say which value was not
  // numeric; the finite check below does name the value.
  if (!start_value || !stop_value || !step_value || !dwell_value)
    throw InvalidSweepError("Sweep values must be numeric");
  const std::pair<double, const char*> checks[] = {{*start_value, "start frequency"},
                                                    {*stop_value, "stop frequency"},
                                                    {*step_value, "step frequency"},
                                                    {*dwell_value, "dwell"}};
  for (const auto& [value, label] : checks)
    if (!std::isfinite(value)) throw InvalidSweepError(std::string("Sweep ") + label + " must be finite");
  const double start = *start_value;
  const double stop = *stop_value;
  const double step = *step_value;
  const double dwell = *dwell_value;

  // Everything from here to the trigger lookup can throw, and it all runs ahead of the first setup
  // write. A refused request therefore does not leave a half-written sweep.
  const std::int64_t points = calculate_sweep_points(start, stop, step);
  validate_sweep_dwell(dwell);
  // This value goes into frequency_hz at the end, so the state keeps the CW frequency and not a
  // frequency of the sweep.
  const double cw_frequency = confirm_cw_change_safe("Sweep");
  validate_power_for_sweep(current_state("Device state must be synchronized before changing sweep").power_dbm, start, stop);

  const double lower = std::min(start, stop);
  // From here on, this local hides the upper() text helper inside the function.
  const double upper = std::max(start, stop);
  const std::string direction = stop >= start ? "UP" : "DOWN";
  const std::string continuous_value = continuous ? "1" : "0";
  // The sense is turned round: asking for RF off at the end sends "OFF" to SWE:ENDRFO, and keeping
  // RF on sends "ON".
  const std::string end_rf_value = rf_off_at_end ? "OFF" : "ON";
  // The trigger text is parsed at this point, so an unknown mode is refused before SWE:MODE SCAN
  // goes out.
  const TriggerSettings trigger = trigger_settings(coerce_sweep_trigger_mode(trigger_mode));

  // The instrument always gets an ascending span; DOWN goes through LIST:DIR.
  connection_->write("SWE:MODE SCAN");
  connection_->write("FREQ:START " + format_hz(lower) + "Hz");
  connection_->write("FREQ:STOP " + format_hz(upper) + "Hz");
  connection_->write("SWE:POINTS " + std::to_string(points));
  connection_->write("SWE:ENDRFO " + end_rf_value);
  connection_->write("SWE:DWELL " + format_g(dwell));
  connection_->write("LIST:DIR " + direction);
  connection_->write("INIT:CONT " + continuous_value);
  connection_->write(trigger.command);
  connection_->write("INIT:STEPMODE " + std::to_string(trigger.step_mode));

  // Reading starts after the last write, so the answers describe the finished setup, including any
  // earlier value that a later command might have changed.
  const std::string confirmed_mode = query_word("SWE:MODE?");
  const double confirmed_start = query_number("FREQ:START?");
  const double confirmed_stop = query_number("FREQ:STOP?");
  const std::string points_answer = ask("SWE:POINTS?");
  const std::int64_t confirmed_points = integer_in(points_answer);
  const std::string confirmed_end_rf = query_word("SWE:ENDRFO?");
  const double confirmed_dwell = query_number("SWE:DWELL?");
  const std::string confirmed_direction = query_word("LIST:DIR?");
  const std::string confirmed_continuous = strip(ask("INIT:CONT?"));
  const std::string confirmed_trigger = query_word("TRIG?");
  const std::string step_answer = ask("INIT:STEPMODE?");
  const std::int64_t confirmed_step_mode = integer_in(step_answer);

  // Differences are collected instead of stopping at the first one, so a single error names every
  // setting that was not accepted.
  std::vector<std::string> mismatches;
  if (confirmed_mode != "SCAN") mismatches.push_back("SWE:MODE? returned " + quote_repr(confirmed_mode));
  // Compared exactly, without tolerance. An instrument that rounds the frequency to a coarser step
  // is reported as a mismatch.
  if (confirmed_start != lower) mismatches.push_back("FREQ:START? returned " + format_g(confirmed_start) + " Hz");
  if (confirmed_stop != upper) mismatches.push_back("FREQ:STOP? returned " + format_g(confirmed_stop) + " Hz");
  if (confirmed_points != points) mismatches.push_back(fmt::format("SWE:POINTS? returned {}", confirmed_points));
  if (confirmed_end_rf != end_rf_value) mismatches.push_back("SWE:ENDRFO? returned " + quote_repr(confirmed_end_rf));
  if (confirmed_dwell != dwell) mismatches.push_back("SWE:DWELL? returned " + format_g(confirmed_dwell) + " ms");
  if (confirmed_direction != direction) mismatches.push_back("LIST:DIR? returned " + quote_repr(confirmed_direction));
  if (confirmed_continuous != continuous_value)
    mismatches.push_back("INIT:CONT? returned " + quote_repr(confirmed_continuous));
  if (confirmed_trigger != trigger.expected_trigger)
    mismatches.push_back("TRIG? returned " + quote_repr(confirmed_trigger));
  if (confirmed_step_mode != trigger.step_mode)
    mismatches.push_back(fmt::format("INIT:STEPMODE? returned {}", confirmed_step_mode));
  // Throws before edit_state, so the state is not marked CONFIGURED by a setup that failed its
  // readback.
  if (!mismatches.empty())
    throw CommandVerificationError("Sweep configuration readback mismatch: " + join(mismatches, "; "));

  edit_state([&](DeviceState& state) {
    state.frequency_hz = cw_frequency;
    state.sweep_state = SweepState::CONFIGURED;
    state.sweep_mode = "SCAN";
    // Start and stop are stored in ascending order, and the direction is kept apart. A request
    // from 2 GHz down to 1 GHz is stored as start 1 GHz, stop 2 GHz and direction DOWN. The
    // returned result follows the same rule.
    state.sweep_start_hz = lower;
    state.sweep_stop_hz = upper;
    state.sweep_points = points;
    state.sweep_dwell_ms = confirmed_dwell;
    state.sweep_continuous = continuous;
    state.sweep_direction = direction;
    state.trigger_mode = trigger.expected_trigger;
    state.step_mode = trigger.step_mode;
    state.rf_off_at_sweep_end = rf_off_at_end;
  });
  logger_->info("Frequency sweep configured: {}-{} Hz step={} Hz points={} dwell={} ms direction={}",
                shortest_real(lower), shortest_real(upper), shortest_real(step), points,
                shortest_real(confirmed_dwell), direction);
  return FrequencySweepResult{lower, upper, step, points, confirmed_dwell, direction, continuous, rf_off_at_end};
}

// Follows the same order as configure_frequency_sweep: validate, write, read back, then store. The
// direction is an argument here, because the list may be in any order and so does not imply one.
ListSweepResult ZYL7000Controller::configure_list_sweep(const std::vector<NumericArg>& frequencies_hz,
                                                        const NumericArg& dwell_ms, std::string_view direction_arg,
                                                        BoolArg continuous, BoolArg rf_off_at_end,
                                                        const TriggerModeArg& trigger_mode) {
  const std::string direction = upper(strip(direction_arg));
  if (direction != "UP" && direction != "DOWN") throw InvalidSweepError("List sweep direction must be UP or DOWN");
  const auto dwell_value = dwell_ms.to_real();
  if (!dwell_value) throw InvalidSweepError("List sweep dwell must be numeric");
  if (!std::isfinite(*dwell_value)) throw InvalidSweepError("List sweep dwell must be finite");
  const double dwell = *dwell_value;

  const std::vector<double> frequencies = validate_frequency_list(frequencies_hz);
  validate_sweep_dwell(dwell);
  const double cw_frequency = confirm_cw_change_safe("List sweep");
  check_power_for_list(current_state("Device state must be synchronized before changing list sweep").power_dbm, frequencies);

  const std::string continuous_value = continuous ? "1" : "0";
  const std::string end_rf_value = rf_off_at_end ? "OFF" : "ON";
  const TriggerSettings trigger = trigger_settings(coerce_sweep_trigger_mode(trigger_mode));

  // The list is emptied before the new entries are added, because the readback below requires
  // LIST:SIZE to equal exactly the number of entries sent now.
  connection_->write("LIST:CLEAR");
  connection_->write("SWE:MODE LIST");
  for (double frequency : frequencies) {
    connection_->write("LIST:ADD " + format_hz(frequency) + "HZ");
    // The pause follows every entry, the last one included, so loading time grows with the list:
    // 100 entries cost 100 pauses.
    connection_->clock()->sleep(LIST_ADD_DELAY_SECONDS);
  }
  connection_->write("SWE:ENDRFO " + end_rf_value);
  connection_->write("SWE:DWELL " + format_g(dwell));
  connection_->write("LIST:DIR " + direction);
  connection_->write("INIT:CONT " + continuous_value);
  connection_->write(trigger.command);
  connection_->write("INIT:STEPMODE " + std::to_string(trigger.step_mode));

  const std::string confirmed_mode = query_word("SWE:MODE?");
  const std::string size_answer = ask("LIST:SIZE?");
  const std::int64_t confirmed_size = integer_in(size_answer);
  const std::string confirmed_end_rf = query_word("SWE:ENDRFO?");
  const double confirmed_dwell = query_number("SWE:DWELL?");
  const std::string confirmed_direction = query_word("LIST:DIR?");
  const std::string confirmed_continuous = strip(ask("INIT:CONT?"));
  const std::string confirmed_trigger = query_word("TRIG?");
  const std::string step_answer = ask("INIT:STEPMODE?");
  const std::int64_t confirmed_step_mode = integer_in(step_answer);

  const auto expected_size = static_cast<std::int64_t>(frequencies.size());
  std::vector<std::string> mismatches;
  if (confirmed_mode != "LIST") mismatches.push_back("SWE:MODE? returned " + quote_repr(confirmed_mode));
  // The transfer is confirmed by the number of entries; the frequencies themselves are not
  // queried.
  if (confirmed_size != expected_size) mismatches.push_back(fmt::format("LIST:SIZE? returned {}", confirmed_size));
  if (confirmed_end_rf != end_rf_value) mismatches.push_back("SWE:ENDRFO? returned " + quote_repr(confirmed_end_rf));
  if (confirmed_dwell != dwell) mismatches.push_back("SWE:DWELL? returned " + format_g(confirmed_dwell) + " ms");
  if (confirmed_direction != direction) mismatches.push_back("LIST:DIR? returned " + quote_repr(confirmed_direction));
  if (confirmed_continuous != continuous_value)
    mismatches.push_back("INIT:CONT? returned " + quote_repr(confirmed_continuous));
  if (confirmed_trigger != trigger.expected_trigger)
    mismatches.push_back("TRIG? returned " + quote_repr(confirmed_trigger));
  if (confirmed_step_mode != trigger.step_mode)
    mismatches.push_back(fmt::format("INIT:STEPMODE? returned {}", confirmed_step_mode));
  if (!mismatches.empty())
    throw CommandVerificationError("List sweep configuration readback mismatch: " + join(mismatches, "; "));

  {
    // The list is shared, so it is replaced under data_mutex_. The inner block releases the lock
    // before edit_state runs. sweep_start_safety_issues later compares this copy with the size
    // held in the state.
    std::lock_guard guard(data_mutex_);
    configured_list_ = frequencies;
  }
  // The entries need not be sorted, so the ends are searched for: 3, 1 and 2 GHz give 1 and 3 GHz.
  // Dereferencing is valid because validation guarantees at least two entries.
  const auto extremes = std::minmax_element(frequencies.begin(), frequencies.end());
  const double smallest = *extremes.first;
  const double largest = *extremes.second;
  edit_state([&](DeviceState& state) {
    state.frequency_hz = cw_frequency;
    state.sweep_state = SweepState::CONFIGURED;
    state.sweep_mode = "LIST";
    // A list has no start and stop of its own. These fields hold its extremes because the start
    // check treats a state without them as incomplete.
    state.sweep_start_hz = smallest;
    state.sweep_stop_hz = largest;
    state.sweep_points = expected_size;
    state.sweep_dwell_ms = confirmed_dwell;
    state.sweep_continuous = continuous;
    state.sweep_direction = direction;
    state.trigger_mode = trigger.expected_trigger;
    state.step_mode = trigger.step_mode;
    state.rf_off_at_sweep_end = rf_off_at_end;
    state.list_size = confirmed_size;
  });
  logger_->info("List sweep configured: points={} dwell={} ms direction={}", expected_size,
                shortest_real(confirmed_dwell), direction);
  return ListSweepResult{frequencies, confirmed_dwell, direction, continuous, rf_off_at_end, confirmed_size};
}

// ---- Starting -----------------------------------------------------------------------------------

std::vector<std::string> ZYL7000Controller::sweep_start_safety_issues(std::string_view required_mode_arg) const {
  // Collects problems instead of throwing, so the caller can show them all at once; an empty
  // result means none was found. With RF on and a SCAN setup when LIST is required, for example,
  // both problems are reported.
  const std::string required_mode = upper(strip(required_mode_arg));
  std::vector<std::string> issues;
  if (connection_state_.load() != ConnectionState::VERIFIED) issues.emplace_back("device connection is not verified");
  if (!connection_->available()) issues.emplace_back("serial communication is unavailable");
  if (const auto fault = communication_fault()) issues.push_back("communication fault: " + *fault);
  const auto current = state();
  if (!current) {
    issues.emplace_back("device state has not been synchronized");
    // Returns early because the remaining checks read the fields of the state.
    return issues;
  }
  // Anything but a confirmed OFF counts, UNKNOWN included.
  if (current->rf_state != RFState::OFF) issues.emplace_back("RF must be confirmed OFF before starting sweep");
  const std::string stored_mode = current->sweep_mode ? upper(strip(*current->sweep_mode)) : std::string();
  if (stored_mode != required_mode) issues.push_back("sweep mode is not configured for " + required_mode);

  // These four fields are optional and are dereferenced in the other branch, so all of them must
  // be present first.
  if (!current->sweep_start_hz || !current->sweep_stop_hz || !current->sweep_points || !current->sweep_dwell_ms) {
    issues.emplace_back("sweep configuration is incomplete");
  } else {
    // The validators throw, and the handler turns the exception into an issue. The first failure
    // ends this block, so it adds one issue at most.
    try {
      validate_frequency(*current->sweep_start_hz);
      validate_frequency(*current->sweep_stop_hz);
      validate_sweep_dwell(*current->sweep_dwell_ms);
      const DeviceCapabilities capabilities = require_capabilities();
      if (*current->sweep_points < 2 || *current->sweep_points > capabilities.maximum_sweep_points)
        throw InvalidSweepError("sweep point count is outside supported limits");
      if (required_mode == "LIST") {
        if (!current->list_size || *current->list_size < 2)
          throw InvalidSweepError("list sweep has fewer than 2 points");
        const std::vector<double> list = configured_list();
        // With a stored list, the sizes must agree and each entry is checked for power. Without
        // one, the exact entries are not known here, so the power is checked over the range
        // between the stored extremes instead.
        if (!list.empty()) {
          if (*current->list_size != static_cast<std::int64_t>(list.size()))
            throw InvalidSweepError("device list size does not match the configured list");
          check_power_for_list(current->power_dbm, list);
        } else {
          validate_power_for_sweep(current->power_dbm, *current->sweep_start_hz, *current->sweep_stop_hz);
        }
      } else {
        validate_power_for_sweep(current->power_dbm, *current->sweep_start_hz, *current->sweep_stop_hz);
      }
    } catch (const ZYLError& error) {
      issues.emplace_back(error.what());
    }
  }

  append_environment_issues(*current, issues);
  if (const auto issue = reference_safety_issue()) issues.push_back(*issue);
  return issues;
}

SweepState ZYL7000Controller::start_frequency_sweep(bool enable_rf, const TriggerModeArg& trigger_mode) {
  return start_sweep("SCAN", enable_rf, trigger_mode);
}

SweepState ZYL7000Controller::start_list_sweep(bool enable_rf, const TriggerModeArg& trigger_mode) {
  return start_sweep("LIST", enable_rf, trigger_mode);
}

// Shared by both sweep kinds; required_mode is the SCAN or LIST word that must be found in the
// state before the start and in the readback after it.
SweepState ZYL7000Controller::start_sweep(const std::string& required_mode, bool enable_rf,
                                          const TriggerModeArg& trigger_mode) {
  require_verified();
  const SweepTriggerMode mode = coerce_sweep_trigger_mode(trigger_mode);
  // Refreshes the state so that the safety check judges current readings and not those left from
  // configuring. The check sits outside the try block, so a refusal does not set off the shutdown
  // sequence.
  synchronize_state();
  const auto issues = sweep_start_safety_issues(required_mode);
  if (!issues.empty()) {
    const std::string joined = join(issues, "; ");
    logger_->warn("Sweep-start safety validation failed: {}", joined);
    throw UnsafeStateError("Sweep cannot be started: " + joined);
  }
  // Every mode except INTERNAL just arms the sweep. The trigger settings themselves are not
  // written here; that happened when the sweep was configured.
  const bool arm_only = mode != SweepTriggerMode::INTERNAL;
  try {
    // RF is switched on and confirmed before INIT:IMM, so the output is already on when the sweep
    // begins. An armed sweep skips this step even if enable_rf is set; for a bus trigger,
    // send_bus_trigger switches RF on.
    if (enable_rf && !arm_only) {
      const RFState rf = write_and_confirm_rf_state("ON");
      edit_state([&](DeviceState& state) { state.rf_state = rf; });
      if (rf != RFState::ON)
        throw CommandVerificationError("RF readback " + upper(to_text(rf)) + " does not confirm ON");
    }
    if (!arm_only) connection_->write("INIT:IMM");
    const std::string confirmed_mode = query_word("SWE:MODE?");
    if (confirmed_mode != required_mode)
      throw CommandVerificationError("Sweep mode readback " + quote_repr(confirmed_mode) +
                                     " does not confirm configured mode " + quote_repr(required_mode));
    edit_state([&](DeviceState& state) {
      state.sweep_mode = confirmed_mode;
      // ON stands for an armed sweep as well as a running one. send_bus_trigger depends on this
      // value to recognise that a sweep was armed.
      state.sweep_state = SweepState::ON;
    });
    logger_->warn("{} sweep {}{}", required_mode, arm_only ? "armed" : "started", enable_rf ? " with RF ON" : "");
    return SweepState::ON;
  } catch (const ZYLError& error) {
    logger_->warn("Sweep start failed; attempting sweep abort/reset and RF OFF\n{}", error.what());
    // Runs for any ZYLError raised after the checks, because RF may already be on or the sweep
    // already running.
    attempt_safe_shutdown();
    try {
      // The state is read again because it may still hold values from the failed start. The inner
      // handler logs a failure here, so it cannot take the place of the original error.
      synchronize_state();
    } catch (const std::exception& sync_error) {
      logger_->error("Failed to resynchronize after failed sweep start\n{}", sync_error.what());
    }
    // The inner handler has finished by now, so this rethrows the error that made the start fail.
    throw;
  }
}

// ---- Bus trigger, disarm, stop ----------------------------------------------------------------------

DeviceState ZYL7000Controller::send_bus_trigger() {
  // Works from fresh readings of the trigger, step mode and sweep mode, and uses the stored state
  // to tell an armed sweep from one that is merely configured.
  require_verified();
  if (!has_state()) throw UnsafeStateError("Device state must be synchronized before bus trigger");
  const auto trigger_answer = optional_query("TRIG?");
  const std::string trigger = trigger_answer ? upper(strip(*trigger_answer)) : std::string();
  const auto step_mode = optional_integer("INIT:STEPMODE?");
  const std::string mode = query_word("SWE:MODE?");
  const SweepState parsed = parse_sweep_state(mode);
  const bool was_on =
      current_state("Device state must be synchronized before bus trigger").sweep_state == SweepState::ON;
  // A SCAN or LIST answer parsed as CONFIGURED does not say whether the sweep is armed, so the
  // stored ON is carried over. If the state held CONFIGURED instead, the result stays CONFIGURED
  // and the request is refused below. The old value has to be read before edit_state overwrites
  // it.
  const SweepState sweep =
      (parsed == SweepState::CONFIGURED && was_on && (mode == "LIST" || mode == "SCAN")) ? SweepState::ON : parsed;
  // Stored ahead of the checks, so a refused trigger still leaves the latest readings in the
  // state.
  edit_state([&](DeviceState& state) {
    state.trigger_mode = trigger_answer ? std::optional<std::string>(trigger) : std::nullopt;
    state.step_mode = step_mode;
    state.sweep_mode = mode;
    state.sweep_state = sweep;
  });
  // Matches the bus rows of trigger_settings: TRIG is OFF and the step mode is 0, 1 or 2. External
  // modes answer SWEEP and are refused, and so is a missing answer, which became an empty string
  // above.
  if (trigger != "OFF" || !step_mode || *step_mode < 0 || *step_mode > 2)
    throw UnsafeStateError("Bus trigger is only available in an armed bus trigger mode");
  if (sweep != SweepState::ON) throw UnsafeStateError("Sweep must be armed before sending a bus trigger");

  // RF goes on before the trigger, so the output is active from the first triggered point.
  connection_->write("OUTP:STAT ON");
  connection_->write("INIT:IMM");
  const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
  const std::string confirmed_mode = query_word("SWE:MODE?");
  // The index is optional: if it cannot be read, the state holds no index and the trigger still
  // counts as sent.
  const auto index = optional_integer("SWE:INDEX?");
  if (confirmed_mode != "LIST" && confirmed_mode != "SCAN")
    throw CommandVerificationError("Sweep mode readback " + quote_repr(confirmed_mode) +
                                   " does not confirm bus trigger");
  edit_state([&](DeviceState& state) {
    state.rf_state = rf;
    state.sweep_mode = confirmed_mode;
    state.sweep_state = SweepState::ON;
    state.sweep_index = index;
  });
  return current_state("Device state must be synchronized before bus trigger");
}

// Ends with RF off. stop_sweep_keep_rf_on is the variant that leaves a CW signal running.
ShutdownResult ZYL7000Controller::stop_sweep() { return attempt_safe_shutdown(); }

// Takes the sweep out of its armed state. RF is not switched here, just read back and stored. The
// new sweep state is saved before the check, so it is available even when this throws.
DeviceState ZYL7000Controller::disarm_configured_sweep() {
  require_verified();
  if (!has_state()) throw UnsafeStateError("Device state must be synchronized before disarming sweep");
  // No ABORT or SWE:RESET: they would clear the loaded setup.
  connection_->write("SWE:MODE OFF");
  const SweepState sweep = parse_sweep_state(optional_query("SWE:MODE?"));
  const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
  edit_state([&](DeviceState& state) {
    state.sweep_state = sweep;
    state.sweep_mode = "OFF";
    state.rf_state = rf;
  });
  if (sweep != SweepState::OFF)
    throw CommandVerificationError("Sweep mode readback " + quote_repr(to_text(sweep)) + " does not confirm OFF");
  return current_state("Device state must be synchronized before disarming sweep");
}

// Stops the sweep and carries on with a CW output at the given frequency. The result type is
// shared with attempt_safe_shutdown, but its two RF fields have the opposite sense here, so
// callers must know which method produced it.
ShutdownResult ZYL7000Controller::stop_sweep_keep_rf_on(const NumericArg& final_frequency_hz) {
  require_verified();
  if (!has_state()) throw UnsafeStateError("Device state must be synchronized before stopping sweep");
  const auto value = final_frequency_hz.to_real();
  if (!value) throw InvalidFrequencyError("Frequency must be numeric");
  const double requested = *value;
  validate_frequency(requested);
  // The frequency, and the present power at that frequency, are checked before the sweep is
  // touched, so an invalid request leaves it running.
  validate_power(current_state("Device state must be synchronized before stopping sweep").power_dbm, requested);

  ShutdownResult result;
  try {
    connection_->write("SWE:MODE OFF");
    result.sweep_mode_off_sent = true;
    connection_->write("ABORT");
    result.abort_sent = true;
    connection_->write("SWE:RESET");
    result.sweep_reset_sent = true;
    connection_->write("FREQ:CW " + format_hz(requested) + "Hz");
    const double confirmed = query_number("FREQ:CW?");
    // Confirmed before OUTP:STAT ON is sent, so this method does not switch RF on at a frequency
    // that differs from the request.
    if (confirmed != requested)
      throw CommandVerificationError("Final CW frequency readback " + format_g(confirmed) +
                                     " Hz does not match requested value " + format_g(requested) + " Hz");
    connection_->write("OUTP:STAT ON");
    result.rf_off_sent = true;  // here: RF ON was sent
    const SweepState sweep = parse_sweep_state(optional_query("SWE:MODE?"));
    const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
    edit_state([&](DeviceState& state) {
      state.frequency_hz = confirmed;
      state.sweep_state = sweep;
      state.rf_state = rf;
    });
    // The method does not throw when one of these is false, so the caller has to check both.
    result.confirmed_sweep_off = sweep == SweepState::OFF;
    result.confirmed_rf_off = rf == RFState::ON;  // here: RF read back ON
    return result;
  } catch (const CommunicationError& error) {
    on_communication_fault(error);
    // The confirmed flags are cleared, while the sent flags stay as they are and show which
    // commands went out before the link failed.
    result.confirmed_sweep_off = false;
    result.confirmed_rf_off = false;
    result.error = error.what();
    return result;
  }
}

}  // namespace zyl::instrument
