/*
 * Turns instrument calls into requests to a link client and keeps a local copy of what the server
 * last reported: identity, capabilities, device state, shared GUI state and control status. Two
 * paths feed that copy under lock_: replies, read on the calling thread, and pushed messages,
 * which enter through handle_message. Requests are sent before lock_ is taken, and callbacks run
 * on copies after it is released, so neither holds up the other path. connect() has to see a hello
 * with an identity before it returns. Device states are ordered by the server's revision, so a
 * late one cannot replace a newer one.
 */
#include "link/network_hardware_adapter.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "instrument/parsing.hpp"
#include "instrument/errors.hpp"
#include "instrument/formatting.hpp"
#include "link/callback_scope.hpp"
#include "link/clock_wait.hpp"
#include "link/errors.hpp"
#include "link/network_client.hpp"
#include "link/record_json.hpp"
#include "link/usb_client.hpp"

namespace zyl::link {

using instrument::DeviceState;
using instrument::ZYLError;

namespace {

using instrument::lower;
using instrument::strip;
using instrument::upper;
// member() returns a reference, so a missing entry needs an object that outlives the call; this
// shared null is it.
const Json NONE = nullptr;

// Missing keys and non-objects both give NONE, so lookups can be chained without checks in
// between. The result refers into the map passed in and is valid only as long as that map is alive
// and unchanged.
const Json& member(const Json& map, const char* name) {
  if (!map.is_object()) return NONE;
  const auto found = map.find(name);
  return found == map.end() ? NONE : *found;
}

// Only emptiness counts for a text, not its meaning: "false" and "0" are both true here, "" is
// false.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    // Arrays and objects are true when they have at least one element.
    default: return !value.empty();
  }
}

// The integer in a member: numbers truncated, texts of digits parsed.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Beyond the range of int64 the conversion is undefined: no integer.
    const double number = value.get<double>();
    // The upper bound is strict because 2^63 is exact as a double but one more than int64 can
    // hold, while -2^63 is its smallest value and is let in. NaN fails both comparisons. The cast
    // drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    if (number >= -9223372036854775808.0 && number < 9223372036854775808.0) return static_cast<std::int64_t>(number);
    return std::nullopt;
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string& text = value.get_ref<const std::string&>();
      // stoll stops at the first character it cannot use, so the whole text must have been
      // consumed: "12" gives 12, while "12abc" stops after 2 of 5 characters and gives no integer.
      // Texts without digits or out of range throw, which ends in no integer as well.
      const long long parsed = std::stoll(text, &used);
      if (used == text.size()) return parsed;
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Null becomes the empty text, so callers catch a missing, a null and an empty member with one
// empty() test.
std::string nonempty_text(const Json& value) {
  if (value.is_null()) return {};
  return value_text(value);
}

const char* OLDER_SOFTWARE_MESSAGE =
    "This unit is running older software that cannot update itself from the computer GUI. Deploy the current Pi "
    "runtime once, then retry.";

}  // namespace

// Owned by the adapter and held weakly by the client's callback, so the callback can find out
// whether the adapter still exists without touching it.
struct NetworkZYL7000Controller::HandlerGuard {
  // Re-entrant: with the USB client a callback's own request delivers its
  // pushes on the same thread.
  std::recursive_mutex mutex;
  // Read and cleared under mutex; null once the adapter's destructor has run.
  NetworkZYL7000Controller* self = nullptr;
};

// A null connection, clock or client is replaced by a default. The default client is built from
// the members host_ and port_, since the host argument has been moved from by then; both must
// therefore be declared before client_ in the class.
NetworkZYL7000Controller::NetworkZYL7000Controller(std::shared_ptr<NetworkConnectionStatus> connection,
                                                   std::string host, int port, std::shared_ptr<LinkClient> client,
                                                   std::shared_ptr<instrument::Clock> clock)
    : connection_(connection ? std::move(connection) : std::make_shared<NetworkConnectionStatus>()),
      host_(std::move(host)),
      port_(port),
      clock_(clock ? std::move(clock) : instrument::system_clock()),
      client_(client ? std::move(client) : std::make_shared<ZYLNetworkClient>(host_, port_)),
      client_id_(random_uuid_hex()),
      guard_(std::make_shared<HandlerGuard>()) {
  // Set before the callback is registered; a message arriving earlier would find a null self and
  // be dropped.
  guard_->self = this;
  // The client may outlive this adapter; the guard keeps a late message from
  // reaching a destroyed one.
  client_->add_callback([weak = std::weak_ptr<HandlerGuard>(guard_)](const Json& message) {
    // The shared pointer keeps the guard and its mutex alive until this handler returns, even if
    // the adapter gives up its own reference meanwhile.
    const auto guard = weak.lock();
    if (!guard) return;
    std::lock_guard hold(guard->mutex);
    // A message can pass the weak lock and then wait for the mutex while the destructor holds it;
    // this test turns it away afterwards.
    if (guard->self == nullptr) return;
    // The destructor asks this same scope type whether it is being run from inside a handler.
    const CallbackScope<NetworkZYL7000Controller> handling(guard->self);
    guard->self->handle_message(message);
  });
}

NetworkZYL7000Controller::~NetworkZYL7000Controller() {
  if (CallbackScope<NetworkZYL7000Controller>::running(this)) {
    // The handler (and, with the USB client, the operation that delivered the
    // message) would go on inside a freed adapter, and a TCP client released
    // here would have to join its own reader thread. Fail plainly instead.
    std::fputs("NetworkZYL7000Controller destroyed by one of its own callbacks; release it from another thread\n",
               stderr);
    std::abort();
  }
  // Waits until a handler on another thread has finished, then shuts out later ones. The lock is
  // released at the end of this body, before the members, guard_ among them, are destroyed.
  std::lock_guard hold(guard_->mutex);
  guard_->self = nullptr;
}

// Nothing is replayed to a new callback. handle_message copies the list for each message, so a
// callback added during a delivery is first called for a later message.
void NetworkZYL7000Controller::add_shared_gui_state_callback(SharedGuiStateCallback callback) {
  std::lock_guard guard(lock_);
  shared_callbacks_.push_back(std::move(callback));
}

void NetworkZYL7000Controller::add_state_callback(StateCallback callback) {
  std::lock_guard guard(lock_);
  state_callbacks_.push_back(std::move(callback));
}

void NetworkZYL7000Controller::add_link_callback(LinkCallback callback) {
  std::lock_guard guard(lock_);
  link_callbacks_.push_back(std::move(callback));
}

// ------------------------------------------------------------------ messages

void NetworkZYL7000Controller::handle_message(const Json& message) {
  // No type, or one that is no text, is a message of no kind: it does nothing.
  const Json& type_member = member(message, "type");
  const std::string type = type_member.is_string() ? type_member.get<std::string>() : "";
  // These flags are set under lock_ and acted on after it is released, so a callback can call back
  // into this adapter without lock_ being held around it.
  bool shared_due = false;
  bool state_due = false;
  bool hello_done = false;
  bool link_lost = false;
  bool module_lost = false;
  std::vector<SharedGuiStateCallback> shared_callbacks;
  std::vector<LinkCallback> link_callbacks;
  std::vector<StateCallback> state_callbacks;
  Json shared_copy;
  std::int64_t revision_copy = -1;
  std::optional<DeviceState> state_copy;
  {
    std::lock_guard guard(lock_);
    if (type == "client_connected") {
      // A bare connection only sets the flag; link callbacks are told once the hello arrives.
      connection_->available = true;
    } else if (type == "client_disconnected" || type == "hardware_error") {
      connection_->available = false;
      link_lost = true;
      // Both kinds of loss clear the available flag; this keeps them apart for the event sent to
      // the link callbacks below.
      module_lost = type == "hardware_error";
    } else if (type == "hello") {
      try {
        identity_ = identity_from_json(member(message, "identity"));
        capabilities_ = capabilities_from_json(member(message, "capabilities"));
      } catch (const ZYLError& error) {
        // The text is kept for connect() to add to its own error. The exception then leaves this
        // method before hello_seen_ is set, so an unreadable hello neither wakes connect() nor
        // reaches the link callbacks.
        hello_problem_ = error.what();
        throw;
      }
      if (identity_) {
        hello_problem_.reset();
      } else {
        hello_problem_ = "the server's hello carried no identity";
      }
      if (const Json& control = member(message, "control"); control.is_object()) control_status_ = control;
      if (const Json& device = member(message, "device"); device.is_object()) merge_device_locked(device);
      // A hello starts the server's count afresh (a restarted server counts
      // from 1 again).
      state_revision_ = -1;
      connection_->available = true;
      hello_done = true;
    } else if (type == "state") {
      // A message without a state, or with one older than the stored one, changes nothing and
      // calls no state callback.
      if (auto state = state_from_json(member(message, "state")); state && take_state_locked(*state, message)) {
        state_due = true;
      }
    } else if (type == "shared_gui_state") {
      if (const Json& shared = member(message, "shared_gui_state"); shared.is_object()) {
        // The pushed object replaces the whole local copy, unlike a device section, which is
        // merged key by key. If the message has no usable revision, the previous number stays.
        shared_gui_state_ = shared;
        if (auto revision = integer_of(member(message, "shared_gui_revision"))) shared_gui_revision_ = *revision;
        shared_due = true;
      }
    } else if (type == "control_status") {
      if (const Json& control = member(message, "control"); control.is_object()) apply_control_locked(control);
    }
    if (shared_due) {
      // State and revision are copied under the same lock, so callbacks get a pair that belongs
      // together even if another thread stores a newer one meanwhile.
      shared_callbacks = shared_callbacks_;
      shared_copy = shared_gui_state_;
      revision_copy = shared_gui_revision_;
    }
    if (state_due) {
      state_callbacks = state_callbacks_;
      state_copy = state_;
    }
    if (link_lost || hello_done) link_callbacks = link_callbacks_;
  }
  if (hello_done) {
    // Taken only after lock_ has been released, because connect() takes lock_ while holding
    // hello_mutex_; nesting them the other way here could deadlock. The identity is already stored
    // at this point, so a woken connect() finds it.
    std::lock_guard hold(hello_mutex_);
    hello_seen_ = true;
    hello_cv_.notify_all();
  }
  // A message fills at most one of the three callback lists. An exception from one callback is
  // swallowed so that the remaining ones still run.
  for (const auto& callback : shared_callbacks) {
    try {
      callback(shared_copy, revision_copy);
    } catch (...) {
    }
  }
  for (const auto& callback : state_callbacks) {
    try {
      callback(*state_copy);
    } catch (...) {
    }
  }
  for (const auto& callback : link_callbacks) {
    try {
      // The list is filled only for a hello or a loss, so "not lost" means hello. A
      // client_disconnected gives lost and a hardware_error gives module_lost.
      callback(!link_lost ? LinkEvent::hello : module_lost ? LinkEvent::module_lost : LinkEvent::lost);
    } catch (...) {
    }
  }
}

// The caller holds lock_. Keys absent from the argument keep their values: {"a":1,"b":2} merged
// with {"b":3} becomes {"a":1,"b":3}. A section that is missing or no object is started afresh.
void NetworkZYL7000Controller::merge_device_locked(const Json& device) {
  Json& section = shared_gui_state_["device"];
  if (!section.is_object()) section = Json::object();
  for (const auto& [key, value] : device.items()) section[key] = value;
}

// The caller holds lock_. Besides storing the status, this mirrors two of its fields into the
// device section of the shared state. Missing fields are written as false and 0 rather than left
// at their old values.
void NetworkZYL7000Controller::apply_control_locked(const Json& control) {
  control_status_ = control;
  Json& section = shared_gui_state_["device"];
  if (!section.is_object()) section = Json::object();
  section["multi_session_enabled"] = truthy(member(control, "multi_session_enabled"));
  section["controller_count"] = integer_of(member(control, "controller_count")).value_or(0);
}

// The caller holds lock_. A reply without a shared state object leaves both the copy and its
// revision alone. Unlike a pushed message, a reply does not trigger the shared state callbacks.
void NetworkZYL7000Controller::apply_shared_reply_locked(const Json& reply) {
  const Json& shared = member(reply, "shared_gui_state");
  if (!shared.is_object()) return;
  shared_gui_state_ = shared;
  if (auto revision = integer_of(member(reply, "shared_gui_revision"))) shared_gui_revision_ = *revision;
}

// For replies in which a state is optional; without one the stored state stays. Must be called
// without relying on a state being present afterwards.
void NetworkZYL7000Controller::store_state_if_present(const Json& reply) {
  if (auto state = state_from_json(member(reply, "state"))) {
    std::lock_guard guard(lock_);
    take_state_locked(*state, reply);
  }
}

// The caller holds lock_. Returns whether the state was stored.
bool NetworkZYL7000Controller::take_state_locked(const DeviceState& state, const Json& message) {
  // A state without a revision (a server that sends none) is taken as it
  // comes, as before.
  const auto revision = integer_of(member(message, "state_revision"));
  // An equal revision is accepted: with 7 stored, 7 and 8 are taken and 6 is dropped. After a
  // hello the stored number is -1, so a restarted server's 1 is taken again. A state without a
  // revision leaves the number as it was, and the next numbered state is compared with that.
  if (revision && *revision < state_revision_) return false;
  if (revision) state_revision_ = *revision;
  state_ = state;
  return true;
}

// ---------------------------------------------------------------- connection

instrument::DeviceIdentity NetworkZYL7000Controller::connect() {
  // The message callback was registered in the constructor, so a hello that arrives right after
  // the start is not missed.
  client_->start();
  const auto ready = [this] {
    // Both conditions are needed: a hello without an identity also sets hello_seen_, and the wait
    // then goes on until a later hello brings one or the time runs out.
    if (!hello_seen_) return false;
    std::lock_guard guard(lock_);
    return identity_.has_value();
  };
  bool done;
  {
    std::unique_lock hold(hello_mutex_);
    // hello_seen_ is written under hello_mutex_; identity_ under lock_ (taken
    // inside, never the other way round).
    done = wait_on_clock(hello_cv_, hold, *clock_, CONNECT_TIMEOUT_SECONDS, ready);
  }
  if (!done) {
    // Say why when the server did greet us but its hello was unusable.
    std::string text = "Could not connect to ZYL server at " + host_ + ":" + std::to_string(port_);
    std::lock_guard guard(lock_);
    if (hello_problem_) text += ": " + *hello_problem_;
    throw ZYLError(text);
  }
  connection_->available = true;
  std::lock_guard guard(lock_);
  return *identity_;
}

void NetworkZYL7000Controller::disconnect() {
  // The client is stopped before the flag is cleared, so a hello handled while it is stopping
  // cannot leave the flag at true.
  client_->stop();
  connection_->available = false;
}

DeviceState NetworkZYL7000Controller::reconnect_hardware() {
  // The request is made before lock_ is taken, as in the other methods here. With the TCP client
  // the reply is handed over by the reader thread, which also runs handle_message; holding lock_
  // while waiting could block that thread and keep the reply from ever being read.
  const Json reply = send_command(CommandName::reconnect_hardware);
  std::lock_guard guard(lock_);
  if (const Json& result = member(reply, "result"); result.is_object()) {
    // Identity and capabilities are replaced only if the reply carries them, and this happens
    // before the state is checked, so they stay updated even when the missing state throws.
    if (const Json& identity = member(result, "identity"); !identity.is_null()) identity_ = identity_from_json(identity);
    if (const Json& caps = member(result, "capabilities"); !caps.is_null()) capabilities_ = capabilities_from_json(caps);
  }
  auto state = state_from_json(member(reply, "state"));
  if (!state) throw ZYLError("Server returned no device state after reconnect");
  take_state_locked(*state, reply);
  connection_->available = true;
  return *state;
}

// ------------------------------------------------------------------- control

Json NetworkZYL7000Controller::acquire_control(const std::string& label) {
  // client_id_ is drawn once in the constructor, so acquiring, releasing and the shared requests
  // all name the same client to the server.
  const Json reply = client_->acquire_control(client_id_, label);
  std::lock_guard guard(lock_);
  if (const Json& control = member(reply, "control"); control.is_object()) apply_control_locked(control);
  // If the reply had no control object, this is the status known before the call.
  return control_status_;
}

Json NetworkZYL7000Controller::release_control() {
  const Json reply = client_->release_control(client_id_);
  std::lock_guard guard(lock_);
  if (const Json& control = member(reply, "control"); control.is_object()) apply_control_locked(control);
  return control_status_;
}

Json NetworkZYL7000Controller::set_multi_session_enabled(bool enabled) {
  const Json reply = client_->set_multi_session(enabled, client_id_, "Laptop client");
  std::lock_guard guard(lock_);
  if (const Json& control = member(reply, "control"); control.is_object()) apply_control_locked(control);
  apply_shared_reply_locked(reply);
  // Merged after the shared state, because apply_shared_reply_locked replaces the whole object and
  // would wipe out device fields merged earlier.
  if (const Json& device = member(reply, "device"); device.is_object()) merge_device_locked(device);
  return control_status_;
}

// -------------------------------------------------------------- shared state

Json NetworkZYL7000Controller::get_shared_gui_state() { return read_shared_gui_state().state; }

Json NetworkZYL7000Controller::update_shared_gui_state(const Json& updates) {
  return publish_shared_gui_state(updates).state;
}

SharedGuiSnapshot NetworkZYL7000Controller::read_shared_gui_state() {
  const Json reply = client_->get_shared_gui_state();
  std::lock_guard guard(lock_);
  apply_shared_reply_locked(reply);
  // State and revision are read under one lock and so belong together. If the reply had no shared
  // state, the pair is the last one known.
  return {shared_gui_state_, shared_gui_revision_};
}

SharedGuiSnapshot NetworkZYL7000Controller::publish_shared_gui_state(const Json& updates) {
  // The updates are not applied to the local copy; it changes only through what the server sends
  // back.
  const Json reply = client_->update_shared_gui_state(updates);
  std::lock_guard guard(lock_);
  apply_shared_reply_locked(reply);
  return {shared_gui_state_, shared_gui_revision_};
}

// --------------------------------------------------------------------- state

DeviceState NetworkZYL7000Controller::synchronize_core_state() {
  const Json reply = client_->get_state();
  auto state = state_from_json(member(reply, "state"));
  std::lock_guard guard(lock_);
  // Stored before the device state is checked, so a usable shared state is kept even if the call
  // then throws.
  apply_shared_reply_locked(reply);
  if (!state) throw ZYLError("Server returned no device state");
  take_state_locked(*state, reply);
  return *state;
}

std::pair<std::optional<std::int64_t>, std::optional<instrument::RFState>>
NetworkZYL7000Controller::read_sweep_activity() {
  const Json reply = send_command(CommandName::read_sweep_activity);
  store_state_if_present(reply);
  const Json& result = member(reply, "result");
  const Json& index = member(result, "index");
  std::optional<std::int64_t> index_value = index.is_null() ? std::nullopt : integer_of(index);
  std::optional<instrument::RFState> rf;
  // Three cases are kept apart: a missing rf_state gives UNKNOWN, a null one gives no value, and
  // anything else is converted. The contains() test must come first, since operator[] on a const
  // object requires the key to exist.
  if (!result.is_object() || !result.contains("rf_state")) {
    rf = instrument::RFState::UNKNOWN;
  } else if (!result["rf_state"].is_null()) {
    rf = rf_state_from_json(result["rf_state"]);
  }
  return {index_value, rf};
}

// Hands the reply on without storing anything from it and takes no lock; callers decide what to
// keep and must not hold lock_ here.
Json NetworkZYL7000Controller::send_command(CommandName name, const Json& params) {
  return client_->command(name, params);
}

// Common path of the setters: the state comes from the server's reply, so what they return is the
// confirmed value and not the argument. A reply with no state at all is an error.
DeviceState NetworkZYL7000Controller::confirmed_state_command(CommandName name, const Json& params) {
  const Json reply = send_command(name, params);
  auto state = state_from_json(member(reply, "state"));
  if (!state) {
    // Some replies may carry the state as the result itself, so that is tried second.
    if (const Json& result = member(reply, "result"); result.is_object()) state = state_from_json(result);
  }
  if (!state) throw ZYLError("Server command " + std::string(to_text(name)) + " returned no confirmed state");
  std::lock_guard guard(lock_);
  take_state_locked(*state, reply);
  // Returns the state from this reply even when take_state_locked kept a newer one that was pushed
  // in the meantime.
  return *state;
}

double NetworkZYL7000Controller::set_frequency_hz(double frequency_hz) {
  // If 1000.4 is requested and the confirmed state says 1000, the caller gets 1000.
  return confirmed_state_command(CommandName::set_frequency_hz, Json{{"frequency_hz", frequency_hz}}).frequency_hz;
}

double NetworkZYL7000Controller::set_power_dbm(double power_dbm) {
  return confirmed_state_command(CommandName::set_power_dbm, Json{{"power_dbm", power_dbm}}).power_dbm;
}

bool NetworkZYL7000Controller::set_phase_enabled(bool enabled) {
  // A state that says nothing about the phase counts as disabled, whatever was requested.
  return confirmed_state_command(CommandName::set_phase_enabled, Json{{"enabled", enabled}}).phase_enabled.value_or(false);
}

double NetworkZYL7000Controller::set_phase_degrees(double degrees) {
  const DeviceState state = confirmed_state_command(CommandName::set_phase_degrees, Json{{"degrees", degrees}});
  // There is no default angle to fall back on, so a state without a reading throws; the state
  // itself has already been stored by then.
  if (!state.phase_degrees) throw ZYLError("Phase readback is unavailable");
  return *state.phase_degrees;
}

instrument::RFState NetworkZYL7000Controller::set_rf_enabled(bool enabled) {
  return confirmed_state_command(CommandName::set_rf_enabled, Json{{"enabled", enabled}}).rf_state;
}

DeviceState NetworkZYL7000Controller::set_reference_mode(instrument::ReferenceMode mode) {
  return confirmed_state_command(CommandName::set_reference_mode, Json{{"mode", std::string(instrument::to_text(mode))}});
}

DeviceState NetworkZYL7000Controller::configure_frequency_sweep(double start_hz, double stop_hz, double step_hz,
                                                                double dwell_ms, bool continuous, bool rf_off_at_end,
                                                                const std::string& trigger_mode) {
  // The values are sent as given, without the divisibility check of calculate_sweep_points.
  return confirmed_state_command(CommandName::configure_frequency_sweep, Json{{"start_hz", start_hz},
                                                                   {"stop_hz", stop_hz},
                                                                   {"step_hz", step_hz},
                                                                   {"dwell_ms", dwell_ms},
                                                                   {"continuous", continuous},
                                                                   {"rf_off_at_end", rf_off_at_end},
                                                                   {"trigger_mode", trigger_mode}});
}

DeviceState NetworkZYL7000Controller::configure_list_sweep(const std::vector<double>& frequencies_hz, double dwell_ms,
                                                           const std::string& direction, bool continuous,
                                                           bool rf_off_at_end, const std::string& trigger_mode) {
  return confirmed_state_command(CommandName::configure_list_sweep, Json{{"frequencies_hz", frequencies_hz},
                                                              {"dwell_ms", dwell_ms},
                                                              {"direction", direction},
                                                              {"continuous", continuous},
                                                              {"rf_off_at_end", rf_off_at_end},
                                                              {"trigger_mode", trigger_mode}});
}

instrument::SweepState NetworkZYL7000Controller::start_frequency_sweep(bool enable_rf, const std::string& trigger_mode) {
  // Only the sweep state is returned, but the full confirmed state has been stored on the way.
  return confirmed_state_command(CommandName::start_frequency_sweep, Json{{"enable_rf", enable_rf}, {"trigger_mode", trigger_mode}})
      .sweep_state;
}

instrument::SweepState NetworkZYL7000Controller::start_list_sweep(bool enable_rf, const std::string& trigger_mode) {
  return confirmed_state_command(CommandName::start_list_sweep, Json{{"enable_rf", enable_rf}, {"trigger_mode", trigger_mode}})
      .sweep_state;
}

DeviceState NetworkZYL7000Controller::disarm_configured_sweep() {
  return confirmed_state_command(CommandName::disarm_configured_sweep);
}

DeviceState NetworkZYL7000Controller::send_bus_trigger() { return confirmed_state_command(CommandName::send_bus_trigger); }

// Differs from confirmed_state_command in that a state is optional: the outcome of a stop is in
// the result, and a reply without a state is not turned into an error.
instrument::ShutdownResult NetworkZYL7000Controller::stop_command(CommandName name, const Json& params) {
  const Json reply = send_command(name, params);
  store_state_if_present(reply);
  return shutdown_result_from_json(member(reply, "result"));
}

instrument::ShutdownResult NetworkZYL7000Controller::stop_sweep() { return stop_command(CommandName::stop_sweep, Json::object()); }

instrument::ShutdownResult NetworkZYL7000Controller::stop_sweep_keep_rf_on(double final_frequency_hz) {
  return stop_command(CommandName::stop_sweep_keep_rf_on, Json{{"final_frequency_hz", final_frequency_hz}});
}

// ------------------------------------------------------------- unit settings

Json NetworkZYL7000Controller::device_info_reply(const Json& reply) {
  // Any state in the reply is stored first, under its own lock. The result is then merged into the
  // device section and returned; if it is no object, the section stays as it is and the caller
  // gets an empty object.
  store_state_if_present(reply);
  const Json& result = member(reply, "result");
  if (!result.is_object()) return Json::object();
  std::lock_guard guard(lock_);
  merge_device_locked(result);
  return result;
}

bool NetworkZYL7000Controller::over_usb() const {
  // Decided by the client's actual type, so any other LinkClient passed to the constructor counts
  // as not USB.
  return std::dynamic_pointer_cast<ZYLUsbClient>(client_) != nullptr;
}

Json NetworkZYL7000Controller::get_device_info() { return device_info_reply(send_command(CommandName::get_device_info)); }

Json NetworkZYL7000Controller::set_unit_name(const std::string& name) {
  return device_info_reply(send_command(CommandName::set_unit_name, Json{{"name", name}, {"unit_name", name}}));
}

Json NetworkZYL7000Controller::set_spur_mode(int mode) {
  return device_info_reply(send_command(CommandName::set_spur_mode, Json{{"mode", mode}}));
}

std::string NetworkZYL7000Controller::save_state() {
  const Json reply = send_command(CommandName::save_state);
  store_state_if_present(reply);
  const std::string text = nonempty_text(member(reply, "result"));
  // A missing, null or empty result is reported as "ok"; failures come as exceptions from the
  // request.
  return text.empty() ? "ok" : text;
}

// Accepts the confirmation as a boolean, a number or a word, and refuses anything else. The local
// copy is changed only after the reply has been understood, so an exception leaves it untouched.
bool NetworkZYL7000Controller::set_buzzer_enabled(bool enabled) {
  const Json reply = send_command(CommandName::set_buzzer_enabled, Json{{"enabled", enabled}});
  store_state_if_present(reply);
  const Json& result = member(reply, "result");
  std::optional<bool> confirmed;
  if (result.is_boolean()) {
    confirmed = result.get<bool>();
  } else if (result.is_number()) {
    confirmed = result.get<double>() != 0.0;
  } else if (!result.is_null()) {
    // Case and surrounding blanks do not matter: " on " becomes "ON" and confirms true.
    const std::string word = upper(strip(value_text(result)));
    if (word == "1" || word == "ON" || word == "TRUE" || word == "ENABLED") {
      confirmed = true;
    } else if (word == "0" || word == "OFF" || word == "FALSE" || word == "DISABLED") {
      confirmed = false;
    } else {
      // Texts are shown quoted and other values as JSON, so the error tells them apart.
      const std::string shown = result.is_string() ? instrument::quote_repr(result.get<std::string>()) : encode_json(result);
      throw ZYLError("Invalid buzzer state returned by server: " + shown);
    }
  }
  // confirmed is empty only when the result is null or missing; the requested value is then taken
  // as the new one.
  const bool value = confirmed.value_or(enabled);
  std::lock_guard guard(lock_);
  // The setting is written straight into the ui section, so readers see it without waiting for a
  // push. The shared revision is not changed by this.
  Json& ui = shared_gui_state_["ui"];
  if (!ui.is_object()) ui = Json::object();
  ui["buzzer_enabled"] = value;
  return value;
}

// ----------------------------------------------------------------- updates

Json NetworkZYL7000Controller::shared_request(RequestType type, const Json& payload,
                                              std::optional<double> timeout) {
  // The client id goes in first and the payload is copied over it, so a payload with its own
  // client_id would win; the calls here pass none. Without a timeout the choice is left to the
  // client.
  Json full = Json{{"client_id", client_id_}};
  for (const auto& [key, value] : payload.items()) full[key] = value;
  Json reply = client_->request(type, full, timeout);
  std::lock_guard guard(lock_);
  apply_shared_reply_locked(reply);
  return reply;
}

Json NetworkZYL7000Controller::request_firmware_file() {
  return shared_request(RequestType::firmware_request_picker, Json::object());
}

Json NetworkZYL7000Controller::cancel_firmware_picker(const std::string& picker_request_id) {
  return shared_request(RequestType::firmware_picker_cancel, Json{{"picker_request_id", picker_request_id}});
}

std::string NetworkZYL7000Controller::begin_firmware_upload(const std::string& picker_request_id,
                                                            const std::string& filename, std::int64_t raw_size,
                                                            const std::string& raw_sha256, std::int64_t transfer_size,
                                                            const std::string& transfer_sha256,
                                                            const std::string& encoding) {
  const Json reply = shared_request(RequestType::firmware_upload_begin, Json{{"picker_request_id", picker_request_id},
                                                                  {"filename", filename},
                                                                  {"raw_size", raw_size},
                                                                  {"raw_sha256", raw_sha256},
                                                                  {"transfer_size", transfer_size},
                                                                  {"transfer_sha256", transfer_sha256},
                                                                  {"encoding", encoding}});
  const std::string upload_id = nonempty_text(member(reply, "upload_id"));
  // The id has to be passed to the chunk, commit and cancel calls that follow, so a missing or
  // empty one ends the upload here.
  if (upload_id.empty()) throw ZYLError("Server did not create a firmware upload session");
  return upload_id;
}

std::int64_t NetworkZYL7000Controller::upload_firmware_chunk(const std::string& upload_id, std::int64_t offset,
                                                             const std::string& encoded_data) {
  const Json reply = shared_request(RequestType::firmware_upload_chunk,
                                    Json{{"upload_id", upload_id}, {"offset", offset}, {"data", encoded_data}});
  // This is the server's count, not the size of the chunk sent. 0 is also returned when the reply
  // has no readable number, so the two cases look the same to the caller.
  return integer_of(member(reply, "received")).value_or(0);
}

Json NetworkZYL7000Controller::commit_firmware_upload(const std::string& upload_id) {
  return shared_request(RequestType::firmware_upload_commit, Json{{"upload_id", upload_id}});
}

Json NetworkZYL7000Controller::cancel_firmware_upload(const std::string& upload_id) {
  return shared_request(RequestType::firmware_upload_cancel, Json{{"upload_id", upload_id}});
}

// Asks for the token that begin_software_update needs. This is also where a server that does not
// know the request is recognised and reported in words the user can act on.
std::string NetworkZYL7000Controller::prepare_software_update() {
  Json reply;
  try {
    // Its own limit of 8 seconds bounds the wait, since no answer at all is read as a server too
    // old to know the request.
    reply = shared_request(RequestType::software_update_prepare, Json::object(), 8.0);
  } catch (const LinkTimeoutError&) {
    throw ZYLError(OLDER_SOFTWARE_MESSAGE);
  } catch (const LinkRejectionError& error) {
    // Compared in lower case, so "Unknown request" matches too. Other rejections are passed on
    // unchanged.
    if (lower(error.what()).find("unknown") != std::string::npos) throw ZYLError(OLDER_SOFTWARE_MESSAGE);
    throw;
  }
  // A reply without software_update falls through both lookups as null and ends as the empty text,
  // which the next line rejects.
  const std::string token = nonempty_text(member(member(reply, "software_update"), "request_token"));
  if (token.empty()) throw ZYLError("Server did not prepare a software update session");
  return token;
}

std::string NetworkZYL7000Controller::begin_software_update(const std::string& request_token,
                                                            const std::string& filename, std::int64_t package_size,
                                                            const std::string& package_sha256) {
  const Json reply = shared_request(RequestType::software_update_begin, Json{{"request_token", request_token},
                                                                  {"filename", filename},
                                                                  {"package_size", package_size},
                                                                  {"package_sha256", package_sha256}});
  const std::string upload_id = nonempty_text(member(reply, "upload_id"));
  if (upload_id.empty()) throw ZYLError("Server did not create a software upload session");
  return upload_id;
}

std::int64_t NetworkZYL7000Controller::upload_software_update_chunk(const std::string& upload_id, std::int64_t offset,
                                                                    const std::string& encoded_data) {
  const Json reply = shared_request(RequestType::software_update_chunk,
                                    Json{{"upload_id", upload_id}, {"offset", offset}, {"data", encoded_data}});
  return integer_of(member(reply, "received")).value_or(0);
}

Json NetworkZYL7000Controller::commit_software_update(const std::string& upload_id) {
  // Waits up to 45 seconds, while the begin, chunk and cancel steps leave the limit to the client.
  return shared_request(RequestType::software_update_commit, Json{{"upload_id", upload_id}}, 45.0);
}

Json NetworkZYL7000Controller::cancel_software_update(const std::string& upload_id) {
  return shared_request(RequestType::software_update_cancel, Json{{"upload_id", upload_id}});
}

// -------------------------------------------------------------------- local

std::int64_t NetworkZYL7000Controller::calculate_sweep_points(double start_hz, double stop_hz, double step_hz) {
  // Written as a negation so that NaN is refused too; step_hz <= 0 would let it through.
  if (!(step_hz > 0)) throw ZYLError("Sweep step must be greater than zero");
  // The absolute value allows downward sweeps. From 1000 to 2000 in steps of 250 this gives 4, and
  // so 5 points; in steps of 300 it gives 3.33 and is refused.
  const double count = std::fabs(stop_hz - start_hz) / step_hz;
  const double rounded = std::nearbyint(count);  // halves to even in the default rounding mode
  // The tolerance absorbs division error: 0.3 / 0.1 comes out just below 3 and still counts as 3.
  // The finite test is needed because an infinite count minus itself is NaN, which is not greater
  // than the tolerance.
  if (!std::isfinite(count) || std::fabs(count - rounded) > 1e-9) {
    throw ZYLError("Sweep span must be exactly divisible by the requested step");
  }
  // One more than the number of steps, because both ends are points; equal start and stop give 1.
  return static_cast<std::int64_t>(rounded) + 1;
}

instrument::ReferenceInfo NetworkZYL7000Controller::reference_info_from_state(
    const std::optional<DeviceState>& state) const {
  if (state) return reference_info_for(state);
  // Without an argument the stored state is used. this-> is required because the parameter hides
  // the method of the same name.
  return reference_info_for(this->state());
}

instrument::ReferenceInfo NetworkZYL7000Controller::reference_info_for(const std::optional<DeviceState>& state) {
  instrument::ReferenceInfo info;
  if (!state) {
    info.selected_mode = info.status = info.active_source = info.lock_state = "--";
    return info;
  }
  // Trimmed and upper-cased so that the comparisons below can be exact; a missing text becomes
  // empty and is shown as "--".
  const std::string mode = upper(strip(state->reference_mode.value_or("")));
  const std::string status = upper(strip(state->reference_status.value_or("")));
  std::string active = "--";
  info.selected_mode = mode.empty() ? "--" : mode;
  // The active source follows from mode and status together: AUTO with EXTLOCK gives the external
  // 10 MHz, while INT gives the internal reference whatever the status. An unrecognised or empty
  // mode leaves "--".
  if (mode == "AUTO") {
    active = status == "EXTLOCK"     ? "External 10 MHz"
             : status == "DIRECT100" ? "External 100 MHz"
             : status == "INTLOCK"   ? "Internal Reference"
                                     : "None";
  } else if (mode == "INT") {
    active = "Internal Reference";
  } else if (mode == "EXT") {
    active = status == "EXTLOCK" ? "External 10 MHz" : "None";
  } else if (mode == "OFF") {
    active = status == "DIRECT100" ? "External 100 MHz" : "None";
  } else if (mode == "FREE") {
    active = "Free Running";
  }
  info.active_source = active;
  // Detected sources depend on the status alone, so mode INT with status EXTLOCK shows the
  // internal reference as active and the external 10 MHz as detected.
  if (status == "EXTLOCK") info.detected_sources = {"External 10 MHz"};
  if (status == "DIRECT100") info.detected_sources = {"External 100 MHz"};
  info.lock_state = reference_locked(status) ? "Locked" : "Unlocked";
  info.status = status.empty() ? "--" : status;
  info.oven_cold = state->reference_oven_cold;
  // Both flags compare the same status with different words, so they are never true together.
  info.external_10_available = status == "EXTLOCK";
  info.external_100_available = status == "DIRECT100";
  info.conflict = false;
  return info;
}

// ---------------------------------------------------------------- accessors

std::optional<instrument::DeviceIdentity> NetworkZYL7000Controller::identity() const {
  // The accessors return copies made under lock_, so a caller holds no reference into data that a
  // message may change at that moment.
  std::lock_guard guard(lock_);
  return identity_;
}
std::optional<instrument::DeviceCapabilities> NetworkZYL7000Controller::capabilities() const {
  std::lock_guard guard(lock_);
  return capabilities_;
}
std::optional<DeviceState> NetworkZYL7000Controller::state() const {
  std::lock_guard guard(lock_);
  return state_;
}
Json NetworkZYL7000Controller::shared_gui_state() const {
  std::lock_guard guard(lock_);
  return shared_gui_state_;
}
std::int64_t NetworkZYL7000Controller::shared_gui_revision() const {
  // Called separately from shared_gui_state(), this may belong to a newer state;
  // read_shared_gui_state returns the two as a pair.
  std::lock_guard guard(lock_);
  return shared_gui_revision_;
}
Json NetworkZYL7000Controller::control_status() const {
  std::lock_guard guard(lock_);
  return control_status_;
}

}  // namespace zyl::link
