/*
 * Turns instrument records into JSON objects, and JSON received from the server back into records.
 * Writing copies member by member, with an empty optional written as null. Reading goes through
 * Reader, which looks members up by name, treats null like absence, checks the kind of each value
 * it converts and throws a ZYLError naming the record and the member. Identity, band and state put
 * up with missing members, capabilities insist on some fields and refuse unknown ones, and a
 * shutdown result comes back even without a map. Keys are literals on both sides, so a renamed
 * member must change in its writer and its reader together.
 */
#include "link/record_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "instrument/errors.hpp"
#include "instrument/formatting.hpp"

namespace zyl::link {
namespace {

using instrument::ZYLError;

// No value of a real the record cannot leave empty: no comparison holds for
// it, and it goes back on the wire as null.
constexpr double NO_REAL = std::numeric_limits<double>::quiet_NaN();

// The test is on presence, not on the value: an optional holding false or 0 is written as false or
// 0, and an empty one as null. Both branches are spelled as Json because the two sides of the
// conditional need a common type.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Reads members by name; `record` names the record in error texts.
class Reader {
 public:
  // Keeps a reference and a pointer, not copies: the map and the record name must outlive the
  // Reader. The callers pass string literals as names.
  Reader(const Json& map, const char* record) : map_(map), record_(record) {}

  // A null member counts as absent, so what optional_json() writes for an empty optional reads
  // back as empty. The pointer refers into the map and holds only as long as the map is alive and
  // unchanged.
  const Json* find(const char* name) const {
    const auto found = map_.find(name);
    if (found == map_.end() || found->is_null()) return nullptr;
    return &*found;
  }
  // Being noreturn lets integer() and flag() end in a call to it without a return statement. A
  // text reads like: Invalid state from server: 'power_dbm' is not a number.
  [[noreturn]] void fail(const char* name, const char* why) const {
    throw ZYLError(std::string("Invalid ") + record_ + " from server: '" + name + "' " + why);
  }
  // A member that is present but null fails here as missing, because find() does not tell the two
  // apart.
  const Json& required(const char* name) const {
    const Json* value = find(name);
    if (!value) fail(name, "is missing");
    return *value;
  }

  // Whole numbers pass as well: a JSON 5 gives 5.0. Texts and booleans are refused, not converted.
  double real(const Json& value, const char* name) const {
    if (!value.is_number()) fail(name, "is not a number");
    return value.get<double>();
  }
  // Accepts a whole number however it was written: 5 and 5.0 both give 5, while 5.5 fails. This
  // lets a peer that sends its numbers as reals still fill integer fields.
  std::int64_t integer(const Json& value, const char* name) const {
    // Unsigned values come first because is_number_integer() holds for them too. Without the range
    // check, a value above INT64_MAX such as 9223372036854775808 would turn negative in the
    // conversion.
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) fail(name, "is out of range");
      return value.get<std::int64_t>();
    }
    // What is left here is a signed integer, which fits without a check.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
      const double number = value.get<double>();
      // 2^63 itself is no int64; anything from there on is out of range.
      if (std::isfinite(number) && number == std::floor(number)) {
        // Both bounds are powers of two and therefore exact as doubles. -2^63 is itself a valid
        // int64, so the lower test is strict, while 2^63 is one too many, so the upper one
        // includes it. The test must come before the cast, which is undefined for values out of
        // range.
        if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) fail(name, "is out of range");
        return static_cast<std::int64_t>(number);
      }
    }
    // Reached by fractions, infinities, NaN and values that are no number at all.
    fail(name, "is not an integer");
  }
  // Takes numbers as flags too: 0 and 0.0 are false, other numbers true. Texts such as "true"
  // fail.
  bool flag(const Json& value, const char* name) const {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    fail(name, "is not a flag");
  }
  // Does no conversion: a number sent where a text belongs fails and is not rendered as digits.
  std::string text(const Json& value, const char* name) const {
    if (!value.is_string()) fail(name, "is not a text");
    return value.get<std::string>();
  }

  // The forms that take just a name look the member up first and fail when it is missing or null.
  double real(const char* name) const { return real(required(name), name); }
  std::int64_t integer(const char* name) const { return integer(required(name), name); }
  bool flag(const char* name) const { return flag(required(name), name); }
  std::string text(const char* name) const { return text(required(name), name); }
  // The opt_ forms forgive absence, not a wrong kind: a missing or null member gives no value, but
  // "abc" where a number belongs still throws.
  std::optional<double> opt_real(const char* name) const {
    const Json* v = find(name);
    return v ? std::optional(real(*v, name)) : std::nullopt;
  }
  std::optional<std::int64_t> opt_integer(const char* name) const {
    const Json* v = find(name);
    return v ? std::optional(integer(*v, name)) : std::nullopt;
  }
  std::optional<bool> opt_flag(const char* name) const {
    const Json* v = find(name);
    return v ? std::optional(flag(*v, name)) : std::nullopt;
  }
  std::optional<std::string> opt_text(const char* name) const {
    const Json* v = find(name);
    return v ? std::optional(text(*v, name)) : std::nullopt;
  }

 private:
  // Borrowed, see the constructor; a Reader is meant to live inside one conversion function.
  const Json& map_;
  const char* record_;
};

// Matches the value's text against the enumeration's texts. An unknown text throws and is not
// mapped to a default; enum_name serves the error text alone.
template <class E>
E enum_from_json(const Json& value, const char* enum_name) {
  const std::string text = value_text(value);
  if (const auto member = instrument::from_text<E>(text)) return *member;
  throw ZYLError(instrument::quote_repr(text) + " is not a valid " + enum_name);
}

}  // namespace

// Also used by state_from_json(), where an unknown text therefore fails the whole state.
instrument::RFState rf_state_from_json(const Json& value) {
  return enum_from_json<instrument::RFState>(value, "RFState");
}

instrument::SweepState sweep_state_from_json(const Json& value) {
  return enum_from_json<instrument::SweepState>(value, "SweepState");
}

// The four texts are written as they are, so an unknown one travels as an empty text; the last two
// are optionals and travel as null.
Json to_json(const instrument::DeviceIdentity& identity) {
  return Json{{"brand", identity.brand},
              {"model", identity.model},
              {"serial_number", identity.serial_number},
              {"firmware_version", identity.firmware_version},
              {"hardware_revision", optional_json(identity.hardware_revision)},
              {"calibration_date", optional_json(identity.calibration_date)}};
}

// The power limits and the step may be NaN after band_from_json(); they are then serialized as
// null, which reads back as NaN, so a band survives being passed on.
Json to_json(const instrument::FrequencyBand& band) {
  return Json{{"minimum_hz", band.minimum_hz},
              {"maximum_hz", band.maximum_hz},
              {"minimum_power_dbm", band.minimum_power_dbm},
              {"maximum_power_dbm", band.maximum_power_dbm},
              {"power_step_db", band.power_step_db}};
}

// The keys here must stay equal to FIELDS in capabilities_from_json(): a key added on this side
// alone makes the reader refuse the whole record.
Json to_json(const instrument::DeviceCapabilities& capabilities) {
  // Started as an array so that capabilities without bands give [] and not null.
  Json bands = Json::array();
  for (const auto& band : capabilities.bands) bands.push_back(to_json(band));
  return Json{{"model", capabilities.model},
              {"minimum_frequency_hz", capabilities.minimum_frequency_hz},
              {"maximum_frequency_hz", capabilities.maximum_frequency_hz},
              {"queried_minimum_power_dbm", capabilities.queried_minimum_power_dbm},
              {"queried_maximum_power_dbm", capabilities.queried_maximum_power_dbm},
              {"bands", bands},
              {"phase_minimum_hz", capabilities.phase_minimum_hz},
              {"minimum_sweep_dwell_ms", capabilities.minimum_sweep_dwell_ms},
              {"maximum_sweep_dwell_ms", capabilities.maximum_sweep_dwell_ms},
              {"maximum_sweep_points", capabilities.maximum_sweep_points},
              {"maximum_list_points", capabilities.maximum_list_points},
              {"temperature_limit_c", capabilities.temperature_limit_c},
              {"supported_reference_modes", capabilities.supported_reference_modes}};
}

// The RF and sweep states are plain enumerations, so they are written as text even when unknown.
// The optional members are null when the unit did not report them, which keeps "not reported"
// apart from false or 0.
Json to_json(const instrument::DeviceState& state) {
  return Json{{"frequency_hz", state.frequency_hz},
              {"power_dbm", state.power_dbm},
              {"rf_state", instrument::to_text(state.rf_state)},
              {"phase_supported", state.phase_supported},
              {"phase_enabled", optional_json(state.phase_enabled)},
              {"phase_degrees", optional_json(state.phase_degrees)},
              {"temperature_c", optional_json(state.temperature_c)},
              {"supply_voltage_v", optional_json(state.supply_voltage_v)},
              {"reference_mode", optional_json(state.reference_mode)},
              {"reference_status", optional_json(state.reference_status)},
              {"reference_oven_cold", optional_json(state.reference_oven_cold)},
              {"sweep_state", instrument::to_text(state.sweep_state)},
              {"sweep_mode", optional_json(state.sweep_mode)},
              {"sweep_start_hz", optional_json(state.sweep_start_hz)},
              {"sweep_stop_hz", optional_json(state.sweep_stop_hz)},
              {"sweep_points", optional_json(state.sweep_points)},
              {"sweep_dwell_ms", optional_json(state.sweep_dwell_ms)},
              {"sweep_continuous", optional_json(state.sweep_continuous)},
              {"sweep_direction", optional_json(state.sweep_direction)},
              {"trigger_mode", optional_json(state.trigger_mode)},
              {"step_mode", optional_json(state.step_mode)},
              {"rf_off_at_sweep_end", optional_json(state.rf_off_at_sweep_end)},
              {"sweep_index", optional_json(state.sweep_index)},
              {"list_size", optional_json(state.list_size)}};
}

// The flags ending in _sent and the confirmed_ ones are separate statements: a command can have
// been sent without its effect being confirmed, so neither may be derived from the other.
Json to_json(const instrument::ShutdownResult& result) {
  return Json{{"sweep_mode_off_sent", result.sweep_mode_off_sent},
              {"abort_sent", result.abort_sent},
              {"sweep_reset_sent", result.sweep_reset_sent},
              {"rf_off_sent", result.rf_off_sent},
              {"confirmed_sweep_off", result.confirmed_sweep_off},
              {"confirmed_rf_off", result.confirmed_rf_off},
              {"error", optional_json(result.error)}};
}

// The status is written as it stands, while the mode goes through to_text() because it is an
// enumeration.
Json to_json(const instrument::ReferenceResult& result) {
  return Json{{"mode", instrument::to_text(result.mode)},
              {"status", result.status},
              {"oven_cold", optional_json(result.oven_cold)},
              {"reverted_to_internal", result.reverted_to_internal}};
}

// No member is optional here, so this function writes no null of its own.
Json to_json(const instrument::FrequencySweepResult& result) {
  return Json{{"start_hz", result.start_hz},     {"stop_hz", result.stop_hz},
              {"step_hz", result.step_hz},       {"points", result.points},
              {"dwell_ms", result.dwell_ms},     {"direction", result.direction},
              {"continuous", result.continuous}, {"rf_off_at_end", result.rf_off_at_end}};
}

// The frequencies become a JSON array in the order of the list, and the confirmed size travels
// beside them as a value of its own, not computed from the list here.
Json to_json(const instrument::ListSweepResult& result) {
  return Json{{"frequencies_hz", result.frequencies_hz}, {"dwell_ms", result.dwell_ms},
              {"direction", result.direction},           {"continuous", result.continuous},
              {"rf_off_at_end", result.rf_off_at_end},   {"confirmed_size", result.confirmed_size}};
}

// Anything but an object gives no identity and no error; an object, even an empty one, gives an
// identity. A member of the wrong kind, such as a number as model, still throws.
std::optional<instrument::DeviceIdentity> identity_from_json(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  const Reader r(map, "identity");
  // Nothing here is needed to drive the unit: absent members stay empty (the
  // texts) or without value.
  instrument::DeviceIdentity identity;
  identity.brand = r.opt_text("brand").value_or("");
  identity.model = r.opt_text("model").value_or("");
  identity.serial_number = r.opt_text("serial_number").value_or("");
  identity.firmware_version = r.opt_text("firmware_version").value_or("");
  // Stays an optional, so a revision of 0 remains distinct from one that was not told.
  identity.hardware_revision = r.opt_integer("hardware_revision");
  identity.calibration_date = r.opt_text("calibration_date");
  return identity;
}

// Gives no band for two reasons: the value is no object, or one of the ends is missing. A caller
// that must tell them apart has to test for an object first, as capabilities_from_json() does.
std::optional<instrument::FrequencyBand> band_from_json(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  const Reader r(map, "frequency band");
  // Both ends are read before either is tested, so an end of the wrong kind throws even when the
  // other one is missing.
  const auto minimum_hz = r.opt_integer("minimum_hz");
  const auto maximum_hz = r.opt_integer("maximum_hz");
  // A band whose range is not told covers no frequency anyone knows of.
  if (!minimum_hz || !maximum_hz) return std::nullopt;
  // Filled by position: the order here must follow the declaration order of the record, and since
  // the three reals share a type, a swap would compile unnoticed.
  return instrument::FrequencyBand{*minimum_hz, *maximum_hz, r.opt_real("minimum_power_dbm").value_or(NO_REAL),
                                   r.opt_real("maximum_power_dbm").value_or(NO_REAL),
                                   r.opt_real("power_step_db").value_or(NO_REAL)};
}

// The strictest of the readers: unknown keys, missing required fields and wrong kinds all throw.
// Only a value that is no object is taken as "no capabilities".
std::optional<instrument::DeviceCapabilities> capabilities_from_json(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  // Built once, on the first call. A new capability field must be added here, in to_json() and in
  // the reads below.
  static const std::set<std::string> FIELDS{
      "model", "minimum_frequency_hz", "maximum_frequency_hz", "queried_minimum_power_dbm",
      "queried_maximum_power_dbm", "bands", "phase_minimum_hz", "minimum_sweep_dwell_ms", "maximum_sweep_dwell_ms",
      "maximum_sweep_points", "maximum_list_points", "temperature_limit_c", "supported_reference_modes"};
  // Runs before any field is read, so an unknown key is reported even when required fields are
  // missing as well.
  for (const auto& [key, value] : map.items()) {
    if (!FIELDS.contains(key)) throw ZYLError("Unexpected capability member '" + key + "' from server");
  }
  const Reader r(map, "capabilities");
  instrument::DeviceCapabilities caps;
  // These fields, and phase_minimum_hz further down, are read with the required forms: a null in
  // one of them fails like a missing member.
  caps.model = r.text("model");
  caps.minimum_frequency_hz = r.integer("minimum_frequency_hz");
  caps.maximum_frequency_hz = r.integer("maximum_frequency_hz");
  caps.queried_minimum_power_dbm = r.real("queried_minimum_power_dbm");
  caps.queried_maximum_power_dbm = r.real("queried_maximum_power_dbm");
  // Missing or null bands leave the list as the new record has it; any other value that is not an
  // array fails.
  if (const Json* bands = r.find("bands")) {
    if (!bands->is_array()) r.fail("bands", "is not a sequence");
    for (const auto& band : *bands) {
      if (!band.is_object()) r.fail("bands", "holds an entry that is not a map");
      // Entries that are no object were refused just above, so an empty result here means a band
      // without both ends. It is skipped and the others are kept, so the list can be shorter than
      // the one sent.
      if (auto converted = band_from_json(band)) caps.bands.push_back(*converted);
    }
  }
  caps.phase_minimum_hz = r.integer("phase_minimum_hz");
  // From here on an absent member leaves the record's own default in place, which is why the value
  // is assigned only when there is one.
  if (auto v = r.opt_integer("minimum_sweep_dwell_ms")) caps.minimum_sweep_dwell_ms = *v;
  if (auto v = r.opt_integer("maximum_sweep_dwell_ms")) caps.maximum_sweep_dwell_ms = *v;
  if (auto v = r.opt_integer("maximum_sweep_points")) caps.maximum_sweep_points = *v;
  if (auto v = r.opt_integer("maximum_list_points")) caps.maximum_list_points = *v;
  if (auto v = r.opt_real("temperature_limit_c")) caps.temperature_limit_c = *v;
  if (const Json* modes = r.find("supported_reference_modes")) {
    if (!modes->is_array()) r.fail("supported_reference_modes", "is not a sequence");
    // Clears the defaults first so that the list sent replaces them and is not appended to them.
    // An empty array thus gives no modes, while a missing member keeps the defaults.
    caps.supported_reference_modes.clear();
    // The entries have no name of their own, so errors name the whole member. A null entry fails
    // here, because find() is not involved.
    for (const auto& mode : *modes) caps.supported_reference_modes.push_back(r.text(mode, "supported_reference_modes"));
  }
  return caps;
}

// A state with few or even no members is still a state. Values of the wrong kind and unknown
// enumeration texts throw, so a half-filled state is never returned after an error.
std::optional<instrument::DeviceState> state_from_json(const Json& map) {
  if (!map.is_object()) return std::nullopt;
  const Reader r(map, "state");
  instrument::DeviceState state;
  // Unreported frequency and power are no value (NaN), unreported RF and
  // sweep states unknown, unreported phase support none.
  state.frequency_hz = r.opt_real("frequency_hz").value_or(NO_REAL);
  state.power_dbm = r.opt_real("power_dbm").value_or(NO_REAL);
  // A missing member leaves the initial value of the new record; a text that is no RF state
  // throws.
  if (const Json* rf = r.find("rf_state")) state.rf_state = rf_state_from_json(*rf);
  state.phase_supported = r.opt_flag("phase_supported").value_or(false);
  // Stays an optional, unlike phase_supported: false means phase is off, no value means that
  // nothing was reported.
  state.phase_enabled = r.opt_flag("phase_enabled");
  state.phase_degrees = r.opt_real("phase_degrees");
  state.temperature_c = r.opt_real("temperature_c");
  state.supply_voltage_v = r.opt_real("supply_voltage_v");
  state.reference_mode = r.opt_text("reference_mode");
  state.reference_status = r.opt_text("reference_status");
  state.reference_oven_cold = r.opt_flag("reference_oven_cold");
  if (const Json* sweep = r.find("sweep_state")) state.sweep_state = sweep_state_from_json(*sweep);
  state.sweep_mode = r.opt_text("sweep_mode");
  state.sweep_start_hz = r.opt_real("sweep_start_hz");
  state.sweep_stop_hz = r.opt_real("sweep_stop_hz");
  state.sweep_points = r.opt_integer("sweep_points");
  state.sweep_dwell_ms = r.opt_real("sweep_dwell_ms");
  state.sweep_continuous = r.opt_flag("sweep_continuous");
  state.sweep_direction = r.opt_text("sweep_direction");
  state.trigger_mode = r.opt_text("trigger_mode");
  state.step_mode = r.opt_integer("step_mode");
  state.rf_off_at_sweep_end = r.opt_flag("rf_off_at_sweep_end");
  state.sweep_index = r.opt_integer("sweep_index");
  state.list_size = r.opt_integer("list_size");
  return state;
}

// The caller gets a result in any case but a value of the wrong kind, which throws.
instrument::ShutdownResult shutdown_result_from_json(const Json& map) {
  instrument::ShutdownResult result;
  if (!map.is_object()) {
    // Setting the error keeps a missing answer from looking like a shutdown that went through
    // without complaint.
    result.error = "No shutdown result";
    return result;
  }
  const Reader r(map, "shutdown result");
  // A missing flag reads as false, the cautious side: nothing counts as sent or confirmed unless
  // the server said so.
  result.sweep_mode_off_sent = r.opt_flag("sweep_mode_off_sent").value_or(false);
  result.abort_sent = r.opt_flag("abort_sent").value_or(false);
  result.sweep_reset_sent = r.opt_flag("sweep_reset_sent").value_or(false);
  result.rf_off_sent = r.opt_flag("rf_off_sent").value_or(false);
  result.confirmed_sweep_off = r.opt_flag("confirmed_sweep_off").value_or(false);
  result.confirmed_rf_off = r.opt_flag("confirmed_rf_off").value_or(false);
  // Empty when the server sent null or nothing, which is how a result without an error is written.
  result.error = r.opt_text("error");
  return result;
}

}  // namespace zyl::link
