// Construction, connecting, identity, state reads and unit settings.
#include "instrument/zyl7000_controller.hpp"

#include <cmath>

#include <fmt/format.h>

#include "instrument/formatting.hpp"
#include "instrument/logging.hpp"
#include "instrument/parsing.hpp"

namespace zyl::instrument {

// An answer that is neither on nor off becomes UNKNOWN instead of an error, so an unexpected word
// is never taken to mean that the output is off.
RFState parse_rf_state(std::string_view answer) {
  const std::string word = upper(strip(answer));
  if (word == "1" || word == "ON") return RFState::ON;
  if (word == "0" || word == "OFF") return RFState::OFF;
  return RFState::UNKNOWN;
}

// An empty optional means the device did not accept the query. LIST and SCAN say only that a sweep
// is set up; derived_sweep_state decides whether it counts as running.
SweepState parse_sweep_state(const std::optional<std::string>& answer) {
  if (!answer) return SweepState::UNKNOWN;
  const std::string word = upper(strip(*answer));
  if (word == "0" || word == "OFF") return SweepState::OFF;
  if (word == "LIST" || word == "SCAN") return SweepState::CONFIGURED;
  if (word == "1" || word == "ON") return SweepState::ON;
  return SweepState::UNKNOWN;
}

// Whole numbers are written without a fraction. Others get twelve decimals and then lose their
// trailing zeros: 1000.5 becomes "1000.500000000000" and ends as "1000.5".
std::string format_hz(double frequency_hz) {
  if (std::isfinite(frequency_hz) && frequency_hz == std::trunc(frequency_hz))
    return fmt::format("{:.0f}", frequency_hz);
  std::string text = fmt::format("{:.12f}", frequency_hz);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    // The zeros stop at the point, so a value that rounds to "0.000000000000" is now "0." and ends
    // as "0". Text without a point, such as that of an infinity, skips this block.
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

namespace {

// Only the exact answers "1" and "0" count; a missing or different answer leaves the oven state
// unknown.
std::optional<bool> parse_oven_cold(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  if (*answer == "1") return true;
  if (*answer == "0") return false;
  return std::nullopt;
}

}  // namespace

ZYL7000Controller::ZYL7000Controller(std::shared_ptr<ZYLConnection> connection,
                                     std::shared_ptr<spdlog::logger> logger)
    : connection_(std::move(connection)), logger_(logger_or_default(std::move(logger))) {
  if (!connection_) throw std::invalid_argument("A controller needs a connection");
  // The handler lets the connection report faults that arise outside this class's own calls. It
  // captures the bare this pointer, so it must not outlive the controller.
  connection_->set_fault_handler([this](const CommunicationError& error) { on_communication_fault(error); });
}

// The connection is shared and may live longer than the controller, so the handler that points
// back here has to be removed.
ZYL7000Controller::~ZYL7000Controller() { connection_->set_fault_handler(nullptr); }

// Returns a copy taken under the lock, so later changes do not reach the caller. Empty until
// connect has verified a device; the other getters work the same way.
std::optional<DeviceIdentity> ZYL7000Controller::identity() const {
  std::lock_guard guard(data_mutex_);
  return identity_;
}

std::optional<DeviceCapabilities> ZYL7000Controller::capabilities() const {
  std::lock_guard guard(data_mutex_);
  return capabilities_;
}

// Empty after each successful connect until synchronize_state has stored a first full reading.
std::optional<DeviceState> ZYL7000Controller::state() const {
  std::lock_guard guard(data_mutex_);
  return state_;
}

std::optional<std::string> ZYL7000Controller::communication_fault() const {
  std::lock_guard guard(data_mutex_);
  return communication_fault_;
}

std::vector<double> ZYL7000Controller::configured_list() const {
  std::lock_guard guard(data_mutex_);
  return configured_list_;
}

// ---- Preconditions and query helpers -----------------------------------------

void ZYL7000Controller::require_verified() const {
  // Both checks are needed: the link can go down while the recorded state still says VERIFIED.
  if (connection_state_.load() != ConnectionState::VERIFIED)
    throw NotVerifiedError("A verified device connection is required");
  if (!connection_->available()) throw CommunicationError("Serial communication is unavailable");
}

DeviceCapabilities ZYL7000Controller::require_capabilities() const {
  std::lock_guard guard(data_mutex_);
  if (!capabilities_) throw UnsafeStateError("Device capabilities have not been verified");
  return *capabilities_;
}

// The argument is the text of the error thrown when no state has been read yet.
DeviceState ZYL7000Controller::current_state(const char* missing) const {
  std::lock_guard guard(data_mutex_);
  if (!state_) throw UnsafeStateError(missing);
  return *state_;
}

bool ZYL7000Controller::has_state() const {
  std::lock_guard guard(data_mutex_);
  return state_.has_value();
}

// Queries in this file go through here, so each answer gets the same check for garbled bytes. The
// polling flag is only handed on to the connection.
std::string ZYL7000Controller::ask(std::string_view command, bool polling) {
  std::string answer = connection_->query(command, polling);
  // The connection turns bytes outside ASCII into the replacement character;
  // the module speaks only ASCII, so such an answer is line noise.
  if (answer.find("\xEF\xBF\xBD") != std::string::npos) {
    const CommunicationError garbled("Garbled response to " + std::string(command) + ": " + quote_repr(answer));
    // The fault is recorded as well as thrown, so callers without their own handler, such as
    // get_unit_name, also leave the controller in FAULT.
    on_communication_fault(garbled);
    throw garbled;
  }
  return answer;
}

// An answer that cannot be read as a number counts as a communication fault: the controller goes
// to FAULT before the error travels on.
double ZYL7000Controller::number_in(std::string_view answer) {
  try {
    return numeric_answer(answer);
  } catch (const CommunicationError& error) {
    on_communication_fault(error);
    throw;
  }
}

// The answer is read as a real number first and then rounded, and an error in either step is
// treated as in number_in.
std::int64_t ZYL7000Controller::integer_in(std::string_view answer) {
  try {
    return round_to_integer(numeric_answer(answer), answer);
  } catch (const CommunicationError& error) {
    on_communication_fault(error);
    throw;
  }
}

// Only a command the device rejects turns into an empty result. Lost links and garbled answers
// still throw, so empty means unsupported and not failed.
std::optional<std::string> ZYL7000Controller::optional_query(std::string_view command, bool polling) {
  try {
    return ask(command, polling);
  } catch (const BadCommandError&) {
    logger_->info("Optional command is unsupported: {}", command);
    return std::nullopt;
  }
}

// Empty only when the command is unsupported. If the device answers with something that is no
// number, number_in throws and records a fault.
std::optional<double> ZYL7000Controller::optional_number(std::string_view command, bool polling) {
  const auto answer = optional_query(command, polling);
  if (!answer) return std::nullopt;
  return number_in(*answer);
}

std::optional<std::int64_t> ZYL7000Controller::optional_integer(std::string_view command, bool polling) {
  const auto answer = optional_query(command, polling);
  if (!answer) return std::nullopt;
  return integer_in(*answer);
}

double ZYL7000Controller::query_number(std::string_view command) {
  return number_in(ask(command));
}

std::string ZYL7000Controller::query_word(std::string_view command) {
  return upper(strip(ask(command)));
}

// ---- Connecting ------------------------------------------------------------------

std::vector<std::string> ZYL7000Controller::discover() { return connection_->discover(); }

// Tries the given port, or each discovered one when the port is missing or empty, and keeps the
// first whose identity and limits pass. The link stays open only for that one.
DeviceIdentity ZYL7000Controller::connect(const std::optional<std::string>& port) {
  const ConnectionState current = connection_state_.load();
  // A new attempt may start only from DISCONNECTED or FAULT, so FAULT is left by connecting again.
  if (current != ConnectionState::DISCONNECTED && current != ConnectionState::FAULT)
    throw CommunicationError("Controller is already connected or connecting");
  const std::vector<std::string> candidates =
      (port && !port->empty()) ? std::vector<std::string>{*port} : discover();
  if (candidates.empty()) throw DeviceNotFoundError("No serial-port candidates were found");
  // A fault raised by the controller itself (a bad answer) leaves the link
  // open; reconnecting starts from a closed one, or the first candidate
  // would be refused as "already open".
  if (current == ConnectionState::FAULT && connection_->available()) connection_->disconnect();
  connection_state_ = ConnectionState::CONNECTING;

  std::exception_ptr last_error;
  std::string last_message;
  for (const auto& candidate : candidates) {
    try {
      connection_->connect(candidate);
      // Both reads finish before any member changes, so a rejected candidate leaves the stored
      // identity and capabilities as they were.
      DeviceIdentity identity = read_identity();
      DeviceCapabilities capabilities = read_capabilities(identity.model);
      {
        std::lock_guard guard(data_mutex_);
        identity_ = identity;
        capabilities_ = std::move(capabilities);
        // The old snapshot may belong to another device. With it gone, the next synchronize call
        // makes a full read, and buzzer readback support is found out anew.
        state_.reset();
        communication_fault_.reset();
        buzzer_readback_supported_.reset();
      }
      // Set after the data is stored, because require_verified lets calls through from here on and
      // they may need the capabilities. It also replaces a FAULT left by an earlier candidate.
      connection_state_ = ConnectionState::VERIFIED;
      logger_->info("Verified {} serial={} firmware={} revision={}", identity.model, identity.serial_number,
                    identity.firmware_version, identity.hardware_revision.value_or(0));
      return identity;
    } catch (const ZYLError& error) {
      // Kept beyond the loop, where the last candidate's error decides what the caller gets.
      last_error = std::current_exception();
      last_message = error.what();
    } catch (const std::invalid_argument& error) {
      last_error = std::current_exception();
      last_message = error.what();
    }
    logger_->warn("Rejected candidate {}: {}", candidate, last_message);
    // The next candidate needs a closed link, and after the last one no port stays open.
    connection_->disconnect();
  }
  connection_state_ = ConnectionState::FAULT;
  try {
    // The list was not empty and each failed pass stored an error, so the pointer is set here. An
    // unsupported device keeps its own error type; other causes are wrapped as device not found,
    // with the last message.
    std::rethrow_exception(last_error);
  } catch (const UnsupportedDeviceError&) {
    throw;
  } catch (...) {
    throw DeviceNotFoundError("No verified supported ZYL-7000 device found: " + last_message);
  }
}

// Accepts a device in steps: four identity fields, brand, model, then hardware revision. Each
// failed check throws, which makes connect move on to the next candidate.
DeviceIdentity ZYL7000Controller::read_identity() {
  const std::string response = ask("*IDN?");
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto comma = response.find(',', start);
    // At the last field comma is npos, and substr cuts the oversized length at the end of the
    // text. Empty fields are kept, so "A,,C,D" still counts as four.
    fields.push_back(strip(std::string_view(response).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 4) throw UnsupportedDeviceError("Malformed *IDN? response: " + quote_repr(response));
  DeviceIdentity identity;
  identity.brand = fields[0];
  identity.model = fields[1];
  identity.serial_number = fields[2];
  identity.firmware_version = fields[3];
  if (identity.brand.find("Oltrana") == std::string::npos)
    throw UnsupportedDeviceError("Unsupported manufacturer: " + quote_repr(identity.brand));
  // The model must match a profile key exactly, letter case included, while the brand only has to
  // contain the expected name.
  const auto profile = MODEL_PROFILES.find(identity.model);
  if (profile == MODEL_PROFILES.end())
    throw UnsupportedDeviceError("Unsupported model: " + quote_repr(identity.model));

  const std::int64_t revision = parse_revision(ask("*REV?"));
  identity.hardware_revision = revision;
  // Both ends of the revision range are accepted.
  if (revision < profile->second.minimum_revision || revision > profile->second.maximum_revision)
    throw UnsupportedDeviceError(fmt::format("Unsupported {} hardware revision {}; expected {}\u2013{}",
                                             identity.model, revision,
                                             profile->second.minimum_revision, profile->second.maximum_revision));
  try {
    const std::string date = ask("*DATE?");
    // An empty answer or one that contains "BAD" leaves the date unset, just as a rejected command
    // does. The date is extra information and its absence does not refuse the device.
    if (!date.empty() && upper(date).find("BAD") == std::string::npos) identity.calibration_date = date;
  } catch (const BadCommandError&) {
    logger_->info("Calibration-date query is not supported");
  }
  return identity;
}

DeviceCapabilities ZYL7000Controller::read_capabilities(const std::string& model) {
  // The model has to be a known key, which read_identity has checked by then; at() throws for any
  // other.
  const ModelProfile& profile = MODEL_PROFILES.at(model);
  // Kept as reals until they are known to lie inside the profile.
  const double minimum_hz = std::nearbyint(query_number("FREQ:MIN?"));
  const double maximum_hz = std::nearbyint(query_number("FREQ:MAX?"));
  const double minimum_dbm = query_number("POWER:MIN?");
  const double maximum_dbm = query_number("POWER:MAX?");
  // The comparisons are negated so that NaN fails too: NaN > 0 is false, and the limit is refused.
  if (!(minimum_hz > 0) || !(maximum_hz > minimum_hz))
    throw CommunicationError("Invalid live frequency limits returned by device");
  if (minimum_dbm > maximum_dbm) throw CommunicationError("Invalid live power limits returned by device");
  // Relies on the profile's bands being in ascending order, with the lowest limit in the first and
  // the highest in the last. An infinite maximum is stopped here, before the casts to integers
  // below.
  if (minimum_hz < static_cast<double>(profile.bands.front().minimum_hz) ||
      maximum_hz > static_cast<double>(profile.bands.back().maximum_hz))
    throw UnsupportedDeviceError("Live frequency limits are inconsistent with the supported model profile");

  DeviceCapabilities capabilities;
  capabilities.model = model;
  capabilities.minimum_frequency_hz = static_cast<std::int64_t>(minimum_hz);
  // The smaller of the device's own limit and the limit listed for the model applies.
  capabilities.maximum_frequency_hz =
      std::min(static_cast<std::int64_t>(maximum_hz), MODEL_MAX_FREQUENCY_HZ.at(model));
  capabilities.queried_minimum_power_dbm = minimum_dbm;
  capabilities.queried_maximum_power_dbm = maximum_dbm;
  capabilities.bands = profile.bands;
  capabilities.phase_minimum_hz = profile.phase_minimum_hz;
  capabilities.temperature_limit_c = profile.temperature_limit_c;
  return capabilities;
}

// ---- Reading the state --------------------------------------------------------------

SweepState ZYL7000Controller::derived_sweep_state(const std::optional<std::string>& answer) const {
  // Only an OFF answer is taken as it stands. While ON is remembered, "LIST" stays ON; once an OFF
  // has been stored, the next "LIST" is only CONFIGURED.
  const SweepState parsed = parse_sweep_state(answer);
  if (parsed == SweepState::OFF) return SweepState::OFF;
  // The instrument reports a started sweep and a merely configured one alike;
  // remember that this controller started it.
  const std::string word = answer ? upper(strip(*answer)) : std::string();
  std::lock_guard guard(data_mutex_);
  if (state_ && state_->sweep_state == SweepState::ON && (word == "LIST" || word == "SCAN"))
    return SweepState::ON;
  return parsed;
}

// Removes only the message. The connection state is left alone, so this does not bring a
// controller out of FAULT.
void ZYL7000Controller::clear_fault() {
  std::lock_guard guard(data_mutex_);
  communication_fault_.reset();
}

// Reads everything into a local copy and stores it in one step, so other threads see the old state
// or the new one, never a mixture. Frequency, power and output state are required; the remaining
// queries may be unsupported.
DeviceState ZYL7000Controller::synchronize_state() {
  require_verified();
  try {
    DeviceState fresh;
    fresh.frequency_hz = query_number("FREQ:CW?");
    fresh.power_dbm = query_number("POWER?");
    fresh.rf_state = parse_rf_state(ask("OUTP:STAT?"));
    const auto phase_mode = optional_query("PHASE:MODE?");
    fresh.phase_supported = phase_mode.has_value();
    // The phase angle is asked for only when the device answers the phase mode query, which also
    // decides phase_supported.
    if (phase_mode) {
      fresh.phase_enabled = upper(strip(*phase_mode)) == "ON";
      fresh.phase_degrees = optional_number("PHASE?");
    }
    fresh.temperature_c = optional_number("*TEMPC?");
    fresh.supply_voltage_v = optional_number("*SYSVOLTS?");
    fresh.reference_mode = optional_query("SYSREF?");
    fresh.reference_status = optional_query("SYSREF STATUS?");
    fresh.reference_oven_cold = parse_oven_cold(optional_query("SYSREF COLD?"));
    const auto sweep_mode = optional_query("SWE:MODE?");
    fresh.sweep_mode = sweep_mode;
    fresh.sweep_start_hz = optional_number("FREQ:START?");
    fresh.sweep_stop_hz = optional_number("FREQ:STOP?");
    fresh.sweep_points = optional_integer("SWE:POINTS?");
    fresh.sweep_dwell_ms = optional_number("SWE:DWELL?");
    // Any answer other than "0" counts as continuous; without an answer the field keeps its
    // initial value.
    if (const auto continuous = optional_query("INIT:CONT?")) fresh.sweep_continuous = *continuous != "0";
    fresh.sweep_direction = optional_query("LIST:DIR?");
    fresh.trigger_mode = optional_query("TRIG?");
    fresh.step_mode = optional_integer("INIT:STEPMODE?");
    // The sense is turned round: the answer "OFF" makes this flag true.
    if (const auto end_rf = optional_query("SWE:ENDRFO?")) fresh.rf_off_at_sweep_end = upper(strip(*end_rf)) == "OFF";
    fresh.sweep_index = optional_integer("SWE:INDEX?");
    fresh.list_size = optional_integer("LIST:SIZE?");
    // Must run before state_ is replaced, since it compares with the previous sweep state.
    // Afterwards a remembered ON would be lost.
    fresh.sweep_state = derived_sweep_state(sweep_mode);
    {
      std::lock_guard guard(data_mutex_);
      state_ = fresh;
      communication_fault_.reset();
    }
    logger_->info("State synchronized: RF={} sweep={} frequency={}Hz power={}dBm", to_text(fresh.rf_state),
                  to_text(fresh.sweep_state), shortest_real(fresh.frequency_hz), shortest_real(fresh.power_dbm));
    return fresh;
  } catch (const CommunicationError& error) {
    // Errors raised in ask or number_in have been recorded already. Doing it again stores the same
    // message and covers errors that come straight from the connection.
    on_communication_fault(error);
    throw;
  }
}

// A field without a usable answer keeps its earlier value. All three queries finish before the
// edit, so an error in one of them leaves these fields unchanged.
void ZYL7000Controller::read_reference_fields(bool polling) {
  const auto mode = optional_query("SYSREF?", polling);
  const auto status = optional_query("SYSREF STATUS?", polling);
  const auto cold = parse_oven_cold(optional_query("SYSREF COLD?", polling));
  edit_state([&](DeviceState& state) {
    if (mode) state.reference_mode = mode;
    if (status) state.reference_status = status;
    if (cold) state.reference_oven_cold = cold;
  });
}

void ZYL7000Controller::read_sweep_run_fields(bool polling) {
  const auto mode = optional_query("SWE:MODE?", polling);
  // Worked out before the edit, while the stored state still holds the previous sweep state.
  // Unlike the reference fields, the mode is overwritten even when no answer came.
  const SweepState sweep_state = derived_sweep_state(mode);
  edit_state([&](DeviceState& state) {
    state.sweep_mode = mode;
    state.sweep_state = sweep_state;
  });
}

// A shorter refresh that leaves sweep limits, points, dwell, trigger and supply readings as last
// read. Without a stored state there is nothing to refresh, so it does the full read instead.
DeviceState ZYL7000Controller::synchronize_core_state() {
  require_verified();
  if (!has_state()) return synchronize_state();
  try {
    const double frequency = query_number("FREQ:CW?");
    const double power = query_number("POWER?");
    const RFState rf = parse_rf_state(ask("OUTP:STAT?"));
    // Applied together once all three answers are in. The groups below are stored one after
    // another, so an error there leaves these new values in place.
    edit_state([&](DeviceState& state) {
      state.frequency_hz = frequency;
      state.power_dbm = power;
      state.rf_state = rf;
    });
    // Without an answer the phase fields stay as they were, phase_supported included.
    if (const auto phase_mode = optional_query("PHASE:MODE?")) {
      edit_state([&](DeviceState& state) {
        state.phase_supported = true;
        state.phase_enabled = upper(strip(*phase_mode)) == "ON";
      });
      if (const auto degrees = optional_number("PHASE?"))
        edit_state([&](DeviceState& state) { state.phase_degrees = degrees; });
    }
    read_reference_fields(false);
    read_sweep_run_fields(false);
    clear_fault();
    return current_state("Device state must be synchronized");
  } catch (const CommunicationError& error) {
    on_communication_fault(error);
    throw;
  }
}

DeviceState ZYL7000Controller::synchronize_reference_state() {
  require_verified();
  if (!has_state()) return synchronize_state();
  try {
    // The true marks these queries as polling; synchronize_core_state reads the same fields as
    // ordinary queries.
    read_reference_fields(true);
    clear_fault();
    return current_state("Device state must be synchronized");
  } catch (const CommunicationError& error) {
    on_communication_fault(error);
    throw;
  }
}

std::optional<std::int64_t> ZYL7000Controller::read_sweep_index() {
  require_verified();
  try {
    const auto index = optional_integer("SWE:INDEX?", true);
    // An unsupported query stores an empty index, so an old position does not linger.
    edit_state([&](DeviceState& state) { state.sweep_index = index; });
    clear_fault();
    return index;
  } catch (const CommunicationError& error) {
    on_communication_fault(error);
    throw;
  }
}

// Reads position and output state one after the other and stores them in one edit, so both
// describe nearly the same moment of the sweep.
std::pair<std::optional<std::int64_t>, RFState> ZYL7000Controller::read_sweep_activity() {
  require_verified();
  try {
    const auto index = optional_integer("SWE:INDEX?", true);
    const RFState rf = parse_rf_state(ask("OUTP:STAT?", true));
    edit_state([&](DeviceState& state) {
      state.sweep_index = index;
      state.rf_state = rf;
    });
    clear_fault();
    return {index, rf};
  } catch (const CommunicationError& error) {
    on_communication_fault(error);
    throw;
  }
}

// ---- Unit settings ----------------------------------------------------------------------

std::string ZYL7000Controller::get_unit_name() {
  require_verified();
  const auto answer = optional_query("*UNITNAME?");
  // An empty result can mean an unsupported query or a blank name; set_unit_name allows for both.
  return answer ? strip(*answer) : std::string();
}

std::string ZYL7000Controller::set_unit_name(std::string_view name) {
  require_verified();
  // Words joined by single blanks: tabs and line breaks between words are
  // white space like any other and never reach the line.
  const std::string clean_name = collapse_white_space(name);
  // The name travels unquoted inside one command line: a ';' would start a
  // second command and any other control character would corrupt the line.
  for (char c : clean_name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == ';' || byte < 0x20 || byte == 0x7F)
      throw ZYLError("Custom name may not contain ';' or control characters");
  }
  // Counts characters and not bytes by leaving out UTF-8 continuation bytes, which have the form
  // 10xxxxxx. An e with an acute accent is 0xC3 0xA9; 0xA9 & 0xC0 is 0x80, so the pair counts
  // once.
  std::size_t characters = 0;
  for (char c : clean_name)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  if (characters > 32) throw ZYLError("Custom name must be 32 characters or fewer");

  connection_->write("*UNITNAME " + clean_name);
  const std::string confirmed = get_unit_name();
  // An empty readback proves nothing either way, so it is no mismatch and the requested name is
  // returned.
  if (!confirmed.empty() && confirmed != clean_name)
    throw CommandVerificationError("Unit name readback " + quote_repr(confirmed) + " does not match requested " +
                                   quote_repr(clean_name));
  return confirmed.empty() ? clean_name : confirmed;
}

// Returns empty when the query is unsupported, while get_spur_mode turns that case into an error.
std::optional<int> ZYL7000Controller::read_spur_mode() {
  require_verified();
  const auto answer = optional_query("SPURMODE?");
  if (!answer) return std::nullopt;
  const std::string text = strip(*answer);
  if (text.empty() || text[0] < '0' || text[0] > '9')
    throw ZYLError("Invalid device mode response: " + quote_repr(*answer));
  // Only the first character counts, so "2 X" gives 2. A leading digit from 4 to 9 is refused
  // below.
  const int mode = text[0] - '0';
  if (mode > 3) throw ZYLError("Unsupported device mode response: " + quote_repr(*answer));
  return mode;
}

int ZYL7000Controller::get_spur_mode() {
  const auto mode = read_spur_mode();
  if (!mode) throw ZYLError(SPUR_MODE_UNSUPPORTED);
  return *mode;
}

int ZYL7000Controller::set_spur_mode(std::int64_t mode) {
  require_verified();
  // Checked before the write, so no value outside 0 to 3 reaches the device.
  if (mode < 0 || mode > 3) throw ZYLError("Device mode must be 0, 1, 2, or 3");
  connection_->write("SPURMODE " + std::to_string(mode));
  // The command has gone out by now; an unsupported readback or a different mode is reported as an
  // error after the fact.
  const int confirmed = get_spur_mode();
  if (confirmed != mode)
    throw CommandVerificationError(
        fmt::format("Device mode readback {} does not match requested {}", confirmed, mode));
  return confirmed;
}

std::string ZYL7000Controller::save_state() {
  require_verified();
  connection_->write("*SAVESTATE");
  logger_->info("Device state save command sent");
  // Means only that the command was written; nothing is read back to confirm the save.
  return "ok";
}

std::optional<bool> ZYL7000Controller::get_buzzer_enabled() {
  require_verified();
  {
    std::lock_guard guard(data_mutex_);
    // The flag has three values: empty before the first try, then true or false. Empty does not
    // equal false, so the first call does send the query, and an unsupported one is not sent again
    // until the next connect.
    if (buzzer_readback_supported_ == false) return std::nullopt;
  }
  const auto answer = optional_query("*BUZZER?");
  if (!answer) {
    {
      // The lock is taken only around the flag and not during the query. on_communication_fault
      // takes the same mutex when the query fails.
      std::lock_guard guard(data_mutex_);
      buzzer_readback_supported_ = false;
    }
    logger_->info("Buzzer readback is unsupported by this firmware");
    return std::nullopt;
  }
  {
    std::lock_guard guard(data_mutex_);
    buzzer_readback_supported_ = true;
  }
  const std::string normalized = upper(strip(*answer));
  // The last run of letters and digits decides ("BUZZER ON").
  std::string token;
  // For "BUZZER ON" the blank moves "BUZZER" into token, and "ON" is still in run when the loop
  // ends.
  std::string run;
  for (char c : normalized) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      run += c;
    } else if (!run.empty()) {
      token = run;
      run.clear();
    }
  }
  // A run that reaches the end of the text had no separator to close it, so it is taken over here.
  if (!run.empty()) token = run;
  // With no letter or digit at all, the text matches none of the words below and ends in the
  // error.
  if (token.empty()) token = normalized;
  if (token == "1" || token == "ON" || token == "TRUE" || token == "ENABLED") return true;
  if (token == "0" || token == "OFF" || token == "FALSE" || token == "DISABLED") return false;
  throw ZYLError("Invalid buzzer state response: " + quote_repr(*answer));
}

bool ZYL7000Controller::set_buzzer_enabled(bool enabled) {
  require_verified();
  const std::string word = enabled ? "ON" : "OFF";
  connection_->write("*BUZZER " + word);
  const auto confirmed = get_buzzer_enabled();
  // Without readback the requested value is returned unconfirmed, and the log says so.
  if (!confirmed) {
    logger_->info("Buzzer command sent without readback support: {}", bool_text(enabled));
    return enabled;
  }
  if (*confirmed != enabled)
    throw CommandVerificationError(std::string("Buzzer readback ") + (*confirmed ? "ON" : "OFF") +
                                   " does not match requested " + word);
  logger_->info("Buzzer command verified: {}", bool_text(*confirmed));
  return *confirmed;
}

// ---- Fault procedure --------------------------------------------------------------------

void ZYL7000Controller::on_communication_fault(const CommunicationError& error) {
  {
    // One lock covers the message, the connection state and the doubtful state fields, so the
    // getters do not see a fault half recorded.
    std::lock_guard guard(data_mutex_);
    communication_fault_ = error.what();
    // From here require_verified refuses further calls until connect succeeds again.
    connection_state_ = ConnectionState::FAULT;
    // After a lost link the output can no longer be vouched for.
    if (state_) {
      // Frequency, power and the other fields keep their last read values.
      state_->rf_state = RFState::UNKNOWN;
      state_->sweep_state = SweepState::UNKNOWN;
    }
  }
  // Logged after the lock is released, so a slow log does not hold up readers of the state.
  logger_->error("Controller entered fault state: {}", error.what());
}

}  // namespace zyl::instrument
