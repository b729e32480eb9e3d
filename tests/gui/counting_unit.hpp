/*
 * Wraps a unit controller so that a GUI test can see which shared-state updates passed through it.
 * Calls go on to the wrapped controller with their arguments unchanged, and its results come back
 * as they are. Only update_shared_gui_state does more: it first appends the update to a list,
 * which a test reads back through publishes() or publish_count(). A mutex guards that list, so a
 * test may read it while another thread publishes.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "gui/shell/unit_controller.hpp"

namespace zyl::gui::testing {

// The window's real adapter with every shared-state publish recorded, so a
// test can tell what a window sent back.
class CountingUnit : public UnitController {
 public:
  // inner must not be null, because the forwarding methods dereference it without a check. The
  // shared pointer keeps the wrapped controller alive for as long as this object exists.
  explicit CountingUnit(std::shared_ptr<UnitController> inner) : inner_(std::move(inner)) {}

  // Returns a copy made under the lock, so the caller can walk it freely while new updates are
  // being appended. A reference would escape the lock and could dangle when the vector grows.
  std::vector<nlohmann::ordered_json> publishes() const {
    std::lock_guard lock(mutex_);
    return publishes_;
  }
  // Takes the lock through publishes(), so it must not be called with mutex_ already held:
  // std::mutex is not recursive.
  std::size_t publish_count() const { return publishes().size(); }

  SharedGuiSnapshot update_shared_gui_state(const nlohmann::ordered_json& updates) override {
    {
      // The lock ends with this inner block, before the call is forwarded. Held any longer, it
      // would deadlock if the wrapped call led back to publishes() on the same thread.
      std::lock_guard lock(mutex_);
      // Recorded before forwarding, so an update counts even if the wrapped controller then
      // throws. The list tells what was sent, not what was accepted.
      publishes_.push_back(updates);
    }
    return inner_->update_shared_gui_state(updates);
  }

  // From here on the overrides only forward. If UnitController gains a virtual method with a
  // default body, it needs a forward here too, or calls to it would run the base version on this
  // wrapper and never reach inner_.
  DeviceIdentity connect() override { return inner_->connect(); }
  void disconnect() override { inner_->disconnect(); }
  void acquire_control(const std::string& label) override { inner_->acquire_control(label); }
  void release_control() override { inner_->release_control(); }
  DeviceState synchronize_core_state() override { return inner_->synchronize_core_state(); }
  DeviceState initialize_safe_startup() override { return inner_->initialize_safe_startup(); }
  DeviceState reconnect_hardware() override { return inner_->reconnect_hardware(); }
  SharedGuiSnapshot get_shared_gui_state() override { return inner_->get_shared_gui_state(); }
  nlohmann::ordered_json get_device_info() override { return inner_->get_device_info(); }
  std::optional<DeviceState> state() const override { return inner_->state(); }
  std::optional<DeviceIdentity> identity() const override { return inner_->identity(); }
  std::optional<DeviceCapabilities> capabilities() const override { return inner_->capabilities(); }
  // The callback is registered with the wrapped controller itself, so its notifications reach the
  // listener directly and leave no entry in publishes_.
  void add_shared_gui_state_callback(std::function<void(const nlohmann::ordered_json&, long long)> cb) override {
    inner_->add_shared_gui_state_callback(std::move(cb));
  }
  void add_state_callback(std::function<void(const DeviceState&)> cb) override {
    inner_->add_state_callback(std::move(cb));
  }
  void add_link_callback(std::function<void(LinkEvent)> cb) override { inner_->add_link_callback(std::move(cb)); }
  void set_frequency_hz(double hz) override { inner_->set_frequency_hz(hz); }
  void set_power_dbm(double dbm) override { inner_->set_power_dbm(dbm); }
  void set_phase_enabled(bool enabled) override { inner_->set_phase_enabled(enabled); }
  void set_phase_degrees(double degrees) override { inner_->set_phase_degrees(degrees); }
  void set_rf_enabled(bool enabled) override { inner_->set_rf_enabled(enabled); }
  instrument::ShutdownResult stop_sweep() override { return inner_->stop_sweep(); }
  // The first four parameters are all doubles and the next two both bools, so a swapped pair would
  // still compile. Keep the order the same in the signature and in the call.
  DeviceState configure_frequency_sweep(double start_hz, double stop_hz, double step_hz, double dwell_ms,
                                        bool continuous, bool rf_off_at_end, const std::string& trigger_mode) override {
    return inner_->configure_frequency_sweep(start_hz, stop_hz, step_hz, dwell_ms, continuous, rf_off_at_end,
                                             trigger_mode);
  }
  DeviceState configure_list_sweep(const std::vector<double>& frequencies_hz, double dwell_ms,
                                   const std::string& direction, bool continuous, bool rf_off_at_end,
                                   const std::string& trigger_mode) override {
    return inner_->configure_list_sweep(frequencies_hz, dwell_ms, direction, continuous, rf_off_at_end,
                                        trigger_mode);
  }
  SweepState start_frequency_sweep(bool enable_rf, const std::string& trigger_mode) override {
    return inner_->start_frequency_sweep(enable_rf, trigger_mode);
  }
  SweepState start_list_sweep(bool enable_rf, const std::string& trigger_mode) override {
    return inner_->start_list_sweep(enable_rf, trigger_mode);
  }
  DeviceState disarm_configured_sweep() override { return inner_->disarm_configured_sweep(); }
  DeviceState send_bus_trigger() override { return inner_->send_bus_trigger(); }
  instrument::ShutdownResult stop_sweep_keep_rf_on(double final_frequency_hz) override {
    return inner_->stop_sweep_keep_rf_on(final_frequency_hz);
  }
  std::pair<std::optional<std::int64_t>, std::optional<RFState>> read_sweep_activity() override {
    return inner_->read_sweep_activity();
  }
  void attempt_safe_shutdown() override { inner_->attempt_safe_shutdown(); }
  std::string save_state() override { return inner_->save_state(); }
  nlohmann::ordered_json set_unit_name(const std::string& name) override { return inner_->set_unit_name(name); }
  nlohmann::ordered_json set_spur_mode(int mode) override { return inner_->set_spur_mode(mode); }
  void set_multi_session_enabled(bool enabled) override { inner_->set_multi_session_enabled(enabled); }
  bool set_buzzer_enabled(bool enabled) override { return inner_->set_buzzer_enabled(enabled); }
  DeviceState set_reference_mode(instrument::ReferenceMode mode) override { return inner_->set_reference_mode(mode); }
  DeviceState synchronize_reference_state() override { return inner_->synchronize_reference_state(); }
  std::string client_id() const override { return inner_->client_id(); }
  std::size_t upload_chunk_bytes() const override { return inner_->upload_chunk_bytes(); }
  nlohmann::ordered_json request_firmware_file() override { return inner_->request_firmware_file(); }
  update::SoftwareUploadOperations software_upload_operations() override {
    return inner_->software_upload_operations();
  }
  update::FirmwareUploadOperations firmware_upload_operations() override {
    return inner_->firmware_upload_operations();
  }

 private:
  std::shared_ptr<UnitController> inner_;
  // Mutable because the const publishes() has to lock it. It guards publishes_ only; inner_ is set
  // once in the constructor and read without it.
  mutable std::mutex mutex_;
  // Oldest first and never cleared, so a test should compare with a count taken before its action:
  // 2 before and 3 after means one publish.
  std::vector<nlohmann::ordered_json> publishes_;
};

}  // namespace zyl::gui::testing
