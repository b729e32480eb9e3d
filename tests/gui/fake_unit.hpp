/*
 * Keeps a unit's state, identity, capabilities, shared GUI object and call log in memory and
 * answers the window's requests from them. A request first passes through enter(), which logs it,
 * refuses it while the module is lost, blocks it while calls are held and lets fail_hook throw;
 * the stored values change only after that, so a failed request leaves them as they were.
 * disconnect() and release_control() bypass enter(). One mutex guards the stored values, the log
 * and the hold, and it is released before hooks and callbacks run, so these may call back into the
 * fake. The push functions run the registered callbacks on the thread that calls them.
 */
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/unit_controller.hpp"
#include "link/errors.hpp"

namespace zyl::gui::testing {

// An in-memory unit for the window's tests: confirms what it is asked
// (within its own rules), records every call and can be told to fail or to
// hold a call until released.
class FakeUnit : public UnitController {
 public:
  // The connection must not be null, since connect(), disconnect() and push_link_event() write
  // through it unchecked. The values set here stay hidden at first: state() answers nothing until
  // a call sets has_state_, and identity() and capabilities() answer nothing until connect().
  explicit FakeUnit(std::shared_ptr<NetworkConnectionStatus> connection) : connection_(std::move(connection)) {
    state_.frequency_hz = 1e9;
    state_.power_dbm = -10.0;
    state_.rf_state = RFState::OFF;
    state_.phase_supported = true;
    state_.phase_enabled = false;
    state_.phase_degrees = 0.0;
    state_.temperature_c = 41.5;
    state_.sweep_state = SweepState::OFF;
    identity_.brand = "Oltrana";
    identity_.model = "ZYL-7220";
    identity_.serial_number = "100234";
    identity_.firmware_version = "V8.41";
    identity_.hardware_revision = 3;
    capabilities_.model = "ZYL-7220";
    capabilities_.minimum_frequency_hz = 20000000;
    capabilities_.maximum_frequency_hz = 22000000000;
  }

  // --- test controls ------------------------------------------------------
  std::function<void(const std::string& call)> fail_hook;  // may throw
  // Runs after a shared-state call has its answer and before the answer is
  // handed back, as a reply delivered late would be: a test may block here.
  std::function<void(const std::string& call)> reply_hook;
  // Releasing has to notify, because held calls sleep on cv_ inside enter(). A test that holds
  // calls must release them before the fake is destroyed, or their threads stay blocked on its
  // members.
  void hold_calls(bool hold) {
    std::lock_guard lock(mutex_);
    holding_ = hold;
    cv_.notify_all();
  }
  // Returns false on a timeout. True means that a call is logged and waiting in enter() but has
  // not changed the state yet; a call refused for a lost module never counts as held.
  bool wait_until_held(int timeout_ms = 30000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return held_ > 0; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The latest call other than the shared GUI state's own traffic, which the
  // window's timed checks send whenever they fall due.
  std::string last_command() const {
    std::lock_guard lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      // rfind with position 0 can match only at the start, so this is a prefix test:
      // "update_shared_gui_state {...}" is skipped whatever JSON follows the name.
      if (it->rfind("update_shared_gui_state", 0) != 0 && it->rfind("get_shared_gui_state", 0) != 0) return *it;
    }
    // An empty string means that nothing was called yet, or nothing but shared-state traffic.
    return {};
  }
  // How many calls so far begin with `prefix` (an operation's name).
  std::size_t count_calls(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The comparison adds 1 or 0. A prefix that begins two operation names counts both:
    // "stop_sweep" also finds "stop_sweep_keep_rf_on 1000000000".
    for (const auto& call : calls_) n += call.rfind(prefix, 0) == 0;
    return n;
  }
  // Changes what later calls answer without telling the callbacks; push_state() does both.
  void set_state(const DeviceState& s) {
    std::lock_guard lock(mutex_);
    state_ = s;
  }
  DeviceState current() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set_capabilities(const DeviceCapabilities& c, const DeviceIdentity& i) {
    std::lock_guard lock(mutex_);
    capabilities_ = c;
    identity_ = i;
  }
  void push_state(const DeviceState& s) {
    // Stored before the callbacks run, so one that asks current() reads the state it was just
    // handed. The lock is gone by then; the mutex is not recursive, so holding it here would
    // deadlock such a callback.
    set_state(s);
    for (auto& cb : state_callbacks_) cb(s);
  }
  // Pushes a state as the server would, with the revision served now.
  void push_shared_state(const nlohmann::ordered_json& shared) {
    // Only the revision is read from the fake. The pushed object is not stored, so
    // get_shared_gui_state() goes on answering the old one unless set_shared() is called as well.
    long long revision;
    {
      std::lock_guard lock(mutex_);
      revision = revision_;
    }
    for (auto& cb : shared_callbacks_) cb(shared, revision);
  }
  // As the adapter reports it: a lost link clears the availability first.
  void push_link_event(LinkEvent event) {
    // Every event other than hello clears the flag, and it is written before the callbacks so that
    // they read the new value.
    connection_->available = event == LinkEvent::hello;
    for (auto& cb : link_callbacks_) cb(event);
  }
  std::shared_ptr<NetworkConnectionStatus> connection_status() const { return connection_; }

  // The server loses its module, as the chassis server does: RF and sweep
  // become unknown, every client hears "hardware_error", and every later
  // request is refused with the reason until the module is back. The call
  // under way when it happens still gets its answer.
  void lose_module(const std::string& reason) {
    {
      // enter() checks the reason before it waits, so a call already held there goes on once
      // released, while one that arrives after this block is refused.
      std::lock_guard lock(mutex_);
      lost_reason_ = reason;
      state_.rf_state = RFState::UNKNOWN;
      state_.sweep_state = SweepState::UNKNOWN;
    }
    push_link_event(LinkEvent::module_lost);
  }
  // The server verified the module again: it greets every client and pushes
  // the state the module reports.
  void module_returns(const DeviceState& state) {
    {
      // The reason is cleared before hello goes out, so a request sent from a link callback is
      // accepted. push_state() then stores the same state again and hands it to the state
      // callbacks.
      std::lock_guard lock(mutex_);
      lost_reason_.reset();
      state_ = state;
    }
    push_link_event(LinkEvent::hello);
    push_state(state);
  }
  bool module_lost() const {
    std::lock_guard lock(mutex_);
    return lost_reason_.has_value();
  }

  // --- UnitController ---------------------------------------------------------
  DeviceIdentity connect() override {
    // A throw here leaves the availability and connected_ untouched. After a success identity()
    // and capabilities() answer, but state() still waits for a call that sets has_state_.
    enter("connect");
    connection_->available = true;
    connected_ = true;
    std::lock_guard lock(mutex_);
    return identity_;
  }
  void disconnect() override {
    // Logged without enter(), so it is neither held nor refused while the module is lost, and
    // fail_hook does not see it. connected_ and has_state_ stay set, so the getters keep answering
    // the last values.
    record("disconnect");
    connection_->available = false;
  }
  void acquire_control(const std::string& label) override { enter("acquire_control " + label); }
  void release_control() override {
    // Not held and not refused for a lost module, but unlike disconnect() it can be made to fail
    // through the hook.
    record("release_control");
    if (fail_hook) fail_hook("release_control");
  }
  DeviceState synchronize_core_state() override {
    enter("synchronize_core_state");
    // From here on state() has an answer.
    has_state_ = true;
    return current();
  }
  DeviceState initialize_safe_startup() override {
    enter("initialize_safe_startup");
    has_state_ = true;
    return current();
  }
  DeviceState reconnect_hardware() override {
    // Refused while lost_reason_ is set, so module_returns() has to come first; the call then
    // restores the availability that a lost link cleared.
    enter("reconnect_hardware");
    connection_->available = true;
    has_state_ = true;
    return current();
  }
  SharedGuiSnapshot get_shared_gui_state() override {
    enter("get_shared_gui_state");
    // The answer is copied before reply_hook runs. If set_shared() is called while the hook
    // blocks, the caller still receives the older object and revision.
    SharedGuiSnapshot reply;
    {
      std::lock_guard lock(mutex_);
      reply = {shared_, revision_};
    }
    if (reply_hook) reply_hook("get_shared_gui_state");
    return reply;
  }
  // The shared state and revision the fake serves (as a server would after
  // another window's change).
  void set_shared(const nlohmann::ordered_json& shared, long long revision) {
    std::lock_guard lock(mutex_);
    shared_ = shared;
    revision_ = revision;
  }
  SharedGuiSnapshot update_shared_gui_state(const nlohmann::ordered_json& updates) override {
    enter("update_shared_gui_state " + updates.dump());
    std::unique_lock lock(mutex_);
    // Merges two levels deep: {"a": {"x": 1}} applied to {"a": {"y": 2}} leaves both members. A
    // member's own value is replaced whole, and a section that is absent or not an object starts
    // as an empty one.
    for (auto& [section, members] : updates.items()) {
      if (!shared_[section].is_object()) shared_[section] = nlohmann::ordered_json::object();
      for (auto& [key, value] : members.items()) shared_[section][key] = value;
    }
    // Goes up by one for each call, however many sections it carries, even none. The reply is
    // built under the same lock, so its object and revision belong together.
    ++revision_;
    SharedGuiSnapshot reply{shared_, revision_};
    lock.unlock();
    if (reply_hook) reply_hook("update_shared_gui_state");
    return reply;
  }
  nlohmann::ordered_json set_unit_name(const std::string& name) override {
    enter("set_unit_name " + name);
    std::lock_guard lock(mutex_);
    device_info["unit_name"] = name;
    return device_info;
  }
  nlohmann::ordered_json set_spur_mode(int mode) override {
    enter("set_spur_mode " + std::to_string(mode));
    std::lock_guard lock(mutex_);
    device_info["spur_mode"] = mode;
    return device_info;
  }
  void set_multi_session_enabled(bool enabled) override {
    enter(std::string("set_multi_session_enabled ") + (enabled ? "1" : "0"));
  }
  // What the unit confirms for a buzzer switch; none: the flag asked for.
  std::optional<bool> buzzer_answer;
  bool set_buzzer_enabled(bool enabled) override {
    enter(std::string("set_buzzer_enabled ") + (enabled ? "1" : "0"));
    // Setting buzzer_answer to false makes a request for true return false, as a unit that did not
    // follow would.
    return buzzer_answer.value_or(enabled);
  }
  DeviceState set_reference_mode(instrument::ReferenceMode mode) override {
    // The mode is only logged; the state returned does not reflect it.
    enter("set_reference_mode " + std::string(instrument::to_text(mode)));
    return current();
  }
  DeviceState synchronize_reference_state() override {
    enter("synchronize_reference_state");
    return current();
  }
  nlohmann::ordered_json get_device_info() override {
    enter("get_device_info");
    std::lock_guard lock(mutex_);
    return device_info;
  }
  // Updates: the operations a test gives it (unset ones fail).
  std::string client_id_text = "fake-client";
  std::size_t chunk_bytes = update::NETWORK_CHUNK_BYTES;
  nlohmann::ordered_json firmware_request_reply = nlohmann::ordered_json::object();
  update::SoftwareUploadOperations software_operations;
  update::FirmwareUploadOperations firmware_operations;
  std::string client_id() const override { return client_id_text; }
  std::size_t upload_chunk_bytes() const override { return chunk_bytes; }
  nlohmann::ordered_json request_firmware_file() override {
    enter("request_firmware_file");
    std::lock_guard lock(mutex_);
    return firmware_request_reply;
  }
  update::SoftwareUploadOperations software_upload_operations() override { return software_operations; }
  update::FirmwareUploadOperations firmware_upload_operations() override { return firmware_operations; }
  // What get_device_info answers (set before the window connects).
  nlohmann::ordered_json device_info = nlohmann::ordered_json::object();
  void set_frequency_hz(double hz) override {
    enter("set_frequency_hz " + number(hz));
    std::lock_guard lock(mutex_);
    state_.frequency_hz = hz;
    // Makes state() answer even without an earlier synchronize, which the power, phase and RF
    // setters do not do.
    has_state_ = true;
  }
  void set_power_dbm(double dbm) override {
    enter("set_power_dbm " + number(dbm));
    std::lock_guard lock(mutex_);
    state_.power_dbm = dbm;
  }
  void set_phase_enabled(bool enabled) override {
    enter(std::string("set_phase_enabled ") + (enabled ? "1" : "0"));
    std::lock_guard lock(mutex_);
    state_.phase_enabled = enabled;
  }
  void set_phase_degrees(double degrees) override {
    enter("set_phase_degrees " + number(degrees));
    std::lock_guard lock(mutex_);
    state_.phase_degrees = degrees;
  }
  void set_rf_enabled(bool enabled) override {
    enter(std::string("set_rf_enabled ") + (enabled ? "1" : "0"));
    std::lock_guard lock(mutex_);
    state_.rf_state = enabled ? RFState::ON : RFState::OFF;
  }
  instrument::ShutdownResult stop_sweep() override {
    enter("stop_sweep");
    std::lock_guard lock(mutex_);
    // The stored state goes off whatever confirm_shutdown says; the flag changes only what the
    // result reports.
    state_.sweep_state = SweepState::OFF;
    state_.rf_state = RFState::OFF;
    instrument::ShutdownResult result;
    result.confirmed_sweep_off = result.confirmed_rf_off = confirm_shutdown;
    return result;
  }
  // What stop_sweep reports as confirmed.
  std::atomic<bool> confirm_shutdown{true};

  // Sweeps: armed or running as asked; each bus trigger moves the index on.
  DeviceState configure_frequency_sweep(double start_hz, double stop_hz, double step_hz, double dwell_ms,
                                        bool continuous, bool rf_off_at_end, const std::string& trigger) override {
    enter("configure_frequency_sweep " + number(start_hz) + " " + number(stop_hz) + " " + number(step_hz) + " " +
          number(dwell_ms) + " " + (continuous ? "1" : "0") + " " + (rf_off_at_end ? "1" : "0") + " " + trigger);
    std::lock_guard lock(mutex_);
    // Start, stop, step and the other settings are kept in the log line only; the state just notes
    // that a sweep is configured.
    state_.sweep_state = SweepState::CONFIGURED;
    has_state_ = true;
    return state_;
  }
  DeviceState configure_list_sweep(const std::vector<double>& hz, double dwell_ms, const std::string& direction,
                                   bool continuous, bool rf_off_at_end, const std::string& trigger) override {
    std::string values;
    // A comma follows the last value too: 1 GHz and 1.1 GHz give "1000000000,1100000000,".
    for (double v : hz) values += number(v) + ",";
    enter("configure_list_sweep " + values + " " + number(dwell_ms) + " " + direction + " " + (continuous ? "1" : "0") +
          " " + (rf_off_at_end ? "1" : "0") + " " + trigger);
    std::lock_guard lock(mutex_);
    state_.sweep_state = SweepState::CONFIGURED;
    has_state_ = true;
    return state_;
  }
  SweepState start_frequency_sweep(bool enable_rf, const std::string& trigger) override {
    return start("start_frequency_sweep", enable_rf, trigger);
  }
  SweepState start_list_sweep(bool enable_rf, const std::string& trigger) override {
    return start("start_list_sweep", enable_rf, trigger);
  }
  DeviceState disarm_configured_sweep() override {
    enter("disarm_configured_sweep");
    std::lock_guard lock(mutex_);
    state_.sweep_state = SweepState::CONFIGURED;
    return state_;
  }
  DeviceState send_bus_trigger() override {
    enter("send_bus_trigger");
    std::lock_guard lock(mutex_);
    // A missing index counts as 0, and start() sets it to 0, so the first trigger gives 1 either
    // way. There is no upper end: the index does not wrap after the last point.
    state_.sweep_index = state_.sweep_index.value_or(0) + 1;
    state_.rf_state = RFState::ON;
    return state_;
  }
  instrument::ShutdownResult stop_sweep_keep_rf_on(double hz) override {
    enter("stop_sweep_keep_rf_on " + number(hz));
    // A module lost while this call was held has already passed the check in enter(), so it is
    // checked again here. Returning early keeps the UNKNOWN states that lose_module() stored.
    std::lock_guard lock(mutex_);
    // Lost on the way: nothing was confirmed.
    if (lost_reason_) return {};
    state_.sweep_state = SweepState::OFF;
    state_.frequency_hz = hz;
    state_.rf_state = RFState::ON;
    instrument::ShutdownResult result;
    result.confirmed_sweep_off = true;
    return result;
  }
  std::pair<std::optional<std::int64_t>, std::optional<RFState>> read_sweep_activity() override {
    enter("read_sweep_activity");
    std::lock_guard lock(mutex_);
    return {state_.sweep_index, state_.rf_state};
  }
  std::string save_state() override {
    enter("save_state");
    return "ok";
  }
  std::optional<DeviceState> state() const override {
    // Read without the lock because current() takes the mutex itself.
    if (!has_state_) return std::nullopt;
    return current();
  }
  std::optional<DeviceIdentity> identity() const override {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::nullopt;
    return identity_;
  }
  std::optional<DeviceCapabilities> capabilities() const override {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::nullopt;
    return capabilities_;
  }
  void add_shared_gui_state_callback(std::function<void(const nlohmann::ordered_json&, long long)> cb) override {
    // Callbacks run in the order they were added and are never removed, so what they capture must
    // outlive the last push.
    shared_callbacks_.push_back(std::move(cb));
  }
  void add_state_callback(std::function<void(const DeviceState&)> cb) override {
    state_callbacks_.push_back(std::move(cb));
  }
  void add_link_callback(std::function<void(LinkEvent)> cb) override { link_callbacks_.push_back(std::move(cb)); }

 private:
  static std::string number(double v) {
    char buffer[64];
    // Ten significant digits without trailing zeros: 1e9 gives "1000000000" and -10.0 gives "-10",
    // but 2.2e10 needs eleven digits and turns into "2.2e+10". Expected log lines must use the
    // same form.
    std::snprintf(buffer, sizeof buffer, "%.10g", v);
    return buffer;
  }
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  SweepState start(const std::string& name, bool enable_rf, const std::string& trigger) {
    enter(name + " " + (enable_rf ? "1" : "0") + " " + trigger);
    std::lock_guard lock(mutex_);
    state_.sweep_state = SweepState::ON;
    state_.sweep_index = 0;
    // With any other trigger the RF state stays as it was until send_bus_trigger() switches it on.
    if (enable_rf && trigger == "Internal") state_.rf_state = RFState::ON;
    return state_.sweep_state;
  }
  // Records the call, waits while calls are held, refuses it while the
  // module is lost, then runs the failure hook.
  void enter(const std::string& call) {
    {
      std::unique_lock lock(mutex_);
      // Logged first, so refused and held calls show up in calls() too.
      calls_.push_back(call);
      if (lost_reason_) throw link::LinkRejectionError("A verified device connection is required: " + *lost_reason_);
      if (holding_) {
        ++held_;
        // Wakes wait_until_held(), which sleeps on the same condition variable. The wait below
        // gives up the mutex, so the test can read or change the state meanwhile.
        cv_.notify_all();
        cv_.wait(lock, [this] { return !holding_; });
        --held_;
      }
    }
    // Runs unlocked, so the hook may use the fake, and a throw reaches the caller before its
    // operation has changed anything.
    if (fail_hook) fail_hook(call);
  }

  std::shared_ptr<NetworkConnectionStatus> connection_;
  mutable std::mutex mutex_;
  // Serves both directions, held calls and the test waiting for them, hence notify_all: a single
  // wake-up could go to the wrong side.
  std::condition_variable cv_;
  bool holding_ = false;
  int held_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> has_state_{false};
  std::vector<std::string> calls_;
  // Being set is itself the sign that the module is lost; the text goes into the refusal.
  std::optional<std::string> lost_reason_;
  DeviceState state_;
  DeviceIdentity identity_;
  DeviceCapabilities capabilities_;
  nlohmann::ordered_json shared_ = nlohmann::ordered_json::object();
  long long revision_ = 0;
  std::vector<std::function<void(const nlohmann::ordered_json&, long long)>> shared_callbacks_;
  std::vector<std::function<void(const DeviceState&)>> state_callbacks_;
  std::vector<std::function<void(LinkEvent)>> link_callbacks_;
};

}  // namespace zyl::gui::testing
