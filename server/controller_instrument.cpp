/*
 * Turns named commands with JSON parameters into calls on the controller, and the answers back
 * into JSON. run() passes the name to run_operation, whose branches read their parameters through
 * the small helpers above and throw before the controller is called if one is unusable. The unit
 * name and spur mode are cached under mutex_: read_unit_settings fills them, the two set commands
 * update them, and the getters answer from the cache without asking the instrument. mutex_ is held
 * just for the cache and not across a controller call, so a slow exchange does not block the
 * getters.
 */
#include "server/controller_instrument.hpp"

#include "instrument/errors.hpp"
#include "link/error_kind.hpp"
#include "link/record_json.hpp"

namespace zyl::server {

using instrument::ZYLError;
using link::Json;

namespace {

// A null member counts as missing. The result refers into `params`, so it is valid only as long as
// that object is.
const Json& param(const Json& params, const char* name) {
  const auto found = params.find(name);
  if (found == params.end() || found->is_null()) throw link::BadRequestError(std::string("Missing parameter '") + name + "'");
  return *found;
}

// Numbers pass as numbers; texts go to the controller, which reads or
// refuses them with its own message.
instrument::NumericArg number(const Json& params, const char* name) {
  const Json& value = param(params, name);
  // An integer such as 5 arrives as 5.0, while "5" stays a text. Booleans are not numbers in JSON
  // and fall through to the refusal.
  if (value.is_number()) return instrument::NumericArg(value.get<double>());
  if (value.is_string()) return instrument::NumericArg(value.get<std::string>());
  throw link::BadRequestError(std::string("Parameter '") + name + "' must be a number");
}

bool flag(const Json& params, const char* name, std::optional<bool> fallback = std::nullopt) {
  const auto found = params.find(name);
  // Null takes the fallback just as an absent member does. Without a fallback, param() below
  // reports either one as missing.
  if ((found == params.end() || found->is_null()) && fallback) return *fallback;
  const Json& value = param(params, name);
  if (!value.is_boolean()) throw link::BadRequestError(std::string("Parameter '") + name + "' must be true or false");
  return value.get<bool>();
}

// A setting the controller takes only as a true boolean. A client that sends
// anything else (1, "true", null) gets the controller's own refusal; an
// absent member takes its default where the operation has one.
template <class Error>
bool setting(const Json& params, const char* name, const char* refusal, std::optional<bool> fallback = std::nullopt) {
  const auto found = params.find(name);
  if (found == params.end() && fallback) return *fallback;
  if (found == params.end() || !found->is_boolean()) throw Error(refusal);
  return found->get<bool>();
}

// There is no fallback, so a request without "enabled" is refused rather than read as on or off.
// The error class matters too, since error_kind_of chooses the reported kind by type.
bool rf_state(const Json& params) {
  return setting<instrument::UnsafeStateError>(params, "enabled", "RF state must be enabled or disabled");
}

bool phase_mode(const Json& params) {
  return setting<instrument::InvalidPhaseError>(params, "enabled", "Phase mode must be enabled or disabled");
}

// Absent means a single run.
bool continuous(const Json& params) {
  return setting<instrument::InvalidSweepError>(params, "continuous",
                                                "Sweep repetition mode must be single or continuous", false);
}

// Absent means true, so a client has to ask explicitly for RF to stay on at the end.
bool rf_off_at_end(const Json& params) {
  return setting<instrument::InvalidSweepError>(params, "rf_off_at_end",
                                                "RF-at-end behavior must be enabled or disabled", true);
}

std::string text(const Json& params, const char* name, std::optional<std::string> fallback = std::nullopt) {
  const auto found = params.find(name);
  // Only an absent or null member takes the fallback; an empty text is returned as it is.
  if ((found == params.end() || found->is_null()) && fallback) return *fallback;
  const Json& value = param(params, name);
  if (!value.is_string()) throw link::BadRequestError(std::string("Parameter '") + name + "' must be a text");
  return value.get<std::string>();
}

}  // namespace

ControllerInstrument::ControllerInstrument(std::shared_ptr<instrument::ZYL7000Controller> controller,
                                           std::optional<std::string> port)
    : controller_(std::move(controller)), port_(std::move(port)) {}

void ControllerInstrument::connect() {
  // A server restarted over the same controller keeps its verified link.
  if (controller_->connection_state() != instrument::ConnectionState::VERIFIED) controller_->connect(port_);
  // Runs for a kept link as well as for a new one, and before the settings are read.
  controller_->initialize_safe_startup();
  read_unit_settings();
}

void ControllerInstrument::read_unit_settings() {
  // Firmware without a name answers an empty one; firmware without spur mode
  // gives none, and the module is served all the same.
  const std::string name = controller_->get_unit_name();
  // Both values are read before the lock is taken. If this second read throws, the cache keeps its
  // old pair instead of a new name beside an old spur mode.
  const std::optional<int> spur = controller_->read_spur_mode();
  std::lock_guard guard(mutex_);
  unit_name_ = name;
  spur_mode_ = spur;
}

instrument::DeviceState ControllerInstrument::read_state() { return controller_->synchronize_core_state(); }

std::optional<std::string> ControllerInstrument::unit_name() {
  std::lock_guard guard(mutex_);
  return unit_name_;
}

std::optional<int> ControllerInstrument::spur_mode() {
  std::lock_guard guard(mutex_);
  return spur_mode_;
}

void ControllerInstrument::close() { controller_->disconnect(false); }

std::optional<std::string> ControllerInstrument::lost_link() {
  // The controller's own state is the one word on it: its fault procedure
  // runs on every failure of the link, whichever operation met it.
  const bool verified = controller_->connection_state() == instrument::ConnectionState::VERIFIED;
  // No value means the link is up. A lost link without a recorded fault gives an empty text, so
  // callers must test for presence, not for content.
  if (verified && controller_->connection()->available()) return std::nullopt;
  return controller_->communication_fault().value_or("");
}

CommandOutcome ControllerInstrument::run(const std::string& name, const Json& params) {
  CommandOutcome outcome;
  outcome.result = run_operation(name, params);
  // Taken after the operation, so it includes the command's effect. If the operation throws, no
  // outcome is returned and the error goes to the caller.
  outcome.state = controller_->state();
  return outcome;
}

Json ControllerInstrument::run_operation(const std::string& name, const Json& params) {
  auto& c = *controller_;
  // Names are matched exactly, and every matching branch returns or throws, so the end of the
  // chain is reached just by unknown names.
  if (name == "set_frequency_hz") return c.set_frequency_hz(number(params, "frequency_hz"));
  if (name == "set_power_dbm") return c.set_power_dbm(number(params, "power_dbm"));
  if (name == "set_phase_enabled") return c.set_phase_enabled(phase_mode(params));
  if (name == "set_phase_degrees") return c.set_phase_degrees(number(params, "degrees"));
  if (name == "set_rf_enabled") return std::string(instrument::to_text(c.set_rf_enabled(rf_state(params))));
  if (name == "set_reference_mode") return link::to_json(c.set_reference_mode(text(params, "mode")));
  if (name == "configure_frequency_sweep") {
    // The two settings are judged before any value, as the controller does.
    const bool repeat = continuous(params);
    const bool rf_off = rf_off_at_end(params);
    return link::to_json(c.configure_frequency_sweep(number(params, "start_hz"), number(params, "stop_hz"),
                                                     number(params, "step_hz"), number(params, "dwell_ms"), repeat,
                                                     rf_off, text(params, "trigger_mode", "Internal")));
  }
  if (name == "configure_list_sweep") {
    const bool repeat = continuous(params);
    const bool rf_off = rf_off_at_end(params);
    const Json& list = param(params, "frequencies_hz");
    if (!list.is_array()) throw link::BadRequestError("Parameter 'frequencies_hz' must be a sequence");
    std::vector<instrument::NumericArg> frequencies;
    // Elements follow the same rule as number(): [1000000, "2 MHz"] gives one double and one text.
    // A single element of another type refuses the whole list before the controller is called,
    // while an empty list is passed on for the controller to judge.
    for (const auto& value : list) {
      if (value.is_number()) {
        frequencies.emplace_back(value.get<double>());
      } else if (value.is_string()) {
        frequencies.emplace_back(value.get<std::string>());
      } else {
        throw link::BadRequestError("Parameter 'frequencies_hz' must hold numbers");
      }
    }
    return link::to_json(c.configure_list_sweep(frequencies, number(params, "dwell_ms"), text(params, "direction", "UP"),
                                                repeat, rf_off,
                                                text(params, "trigger_mode", "Internal")));
  }
  if (name == "start_frequency_sweep" || name == "start_list_sweep") {
    // A start request that does not mention RF passes false.
    const bool enable_rf = flag(params, "enable_rf", false);
    const std::string trigger = text(params, "trigger_mode", "Internal");
    // The enclosing condition admits two names, so anything but the first is the list sweep.
    const auto state = name == "start_frequency_sweep" ? c.start_frequency_sweep(enable_rf, trigger)
                                                       : c.start_list_sweep(enable_rf, trigger);
    return std::string(instrument::to_text(state));
  }
  if (name == "disarm_configured_sweep") return link::to_json(c.disarm_configured_sweep());
  if (name == "stop_sweep") return link::to_json(c.stop_sweep());
  if (name == "stop_sweep_keep_rf_on") return link::to_json(c.stop_sweep_keep_rf_on(number(params, "final_frequency_hz")));
  if (name == "send_bus_trigger") return link::to_json(c.send_bus_trigger());
  if (name == "read_sweep_activity") {
    const auto [index, rf] = c.read_sweep_activity();
    // An absent index is sent as null, so the member is there either way.
    return Json{{"index", index ? Json(*index) : Json(nullptr)}, {"rf_state", std::string(instrument::to_text(rf))}};
  }
  if (name == "get_device_info") {
    // Only refreshes the cache; the values are then available from unit_name() and spur_mode().
    read_unit_settings();
    return Json::object();
  }
  if (name == "set_unit_name") {
    std::string requested = text(params, "unit_name", "");
    // "name" is used when "unit_name" is absent, null or empty: {"unit_name": "", "name": "Bench
    // 2"} gives "Bench 2". With neither, the controller gets an empty text.
    if (requested.empty()) requested = text(params, "name", "");
    try {
      const std::string confirmed = c.set_unit_name(requested);
      std::lock_guard guard(mutex_);
      // The cache takes the name the controller returned, not the one requested. An error other
      // than BadCommandError leaves the cached name unchanged and goes to the caller.
      unit_name_ = confirmed;
    } catch (const instrument::BadCommandError&) {
      // The unit keeps no name: the server's own copy is the name.
      std::lock_guard guard(mutex_);
      unit_name_.reset();
    }
    return Json::object();
  }
  if (name == "set_spur_mode") {
    const Json& mode = param(params, "mode");
    std::int64_t requested;
    // A JSON 2 or a text "2" is accepted, but 2.0 is a floating-point value and is refused.
    if (mode.is_number_integer()) {
      requested = mode.get<std::int64_t>();
    } else if (mode.is_string()) {
      try {
        // stoll throws both for a text without a leading number and for one too large for the
        // type; either becomes a bad request.
        requested = std::stoll(mode.get<std::string>());
      } catch (const std::exception&) {
        throw link::BadRequestError("Parameter 'mode' must be an integer");
      }
    } else {
      throw link::BadRequestError("Parameter 'mode' must be an integer");
    }
    {
      // The last read found no spur mode: a write would only be rejected.
      std::lock_guard guard(mutex_);
      if (!spur_mode_) throw ZYLError(instrument::SPUR_MODE_UNSUPPORTED);
    }
    // The block above has already released mutex_. Without that scope the lock would span the
    // exchange with the instrument, and the guard below would lock a mutex this thread already
    // holds.
    const int confirmed = c.set_spur_mode(requested);
    std::lock_guard guard(mutex_);
    spur_mode_ = confirmed;
    return Json::object();
  }
  if (name == "save_state") return c.save_state();
  if (name == "set_buzzer_enabled") return c.set_buzzer_enabled(flag(params, "enabled"));
  if (name == "reconnect_hardware") {
    // A fresh link to the instrument; the output is left as it is.
    c.disconnect(false);
    // Unlike connect(), this path synchronizes the state instead of running the safe start-up. The
    // settings come last because they are read over the new link; if connecting fails, the cached
    // ones stay.
    c.connect(port_);
    c.synchronize_state();
    read_unit_settings();
    return Json::object();
  }
  throw link::BadRequestError("Unknown command: " + name);
}

}  // namespace zyl::server
