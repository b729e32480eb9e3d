#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "instrument/clock.hpp"
#include "instrument/enums.hpp"
#include "instrument/records.hpp"
#include "link/link_client.hpp"

namespace zyl::link {

// Whether the link to the server is up and the server has the instrument.
// Created by the window, written by the adapter.
struct NetworkConnectionStatus {
  std::atomic<bool> available{false};
};

// A shared GUI state together with the revision the server numbered it
// with. The two are taken as one: read apart, a reply or push arriving in
// between pairs one state with another's revision.
struct SharedGuiSnapshot {
  Json state = Json::object();
  std::int64_t revision = -1;
};

// Receives the pushed state and its revision.
using SharedGuiStateCallback = std::function<void(const Json& shared, std::int64_t revision)>;
using StateCallback = std::function<void(const instrument::DeviceState&)>;

// Link events a window follows: the server link (or the server's instrument)
// was lost, or the server greeted the client again.
// lost: the connection to the server dropped; module_lost: the server is
// still there but reports its synthesizer module lost ("hardware_error");
// hello: the server greets (again), with its module.
enum class LinkEvent { lost, module_lost, hello };
using LinkCallback = std::function<void(LinkEvent)>;

// Offers the direct controller's operations to the window and carries each
// over the link to the hardware server. Every change returns what the server
// confirmed, never what was asked. Building it does not connect, and
// disconnect() never touches the instrument.
class NetworkZYL7000Controller {
 public:
  static constexpr const char* DEFAULT_HOST = DEFAULT_SERVER_HOST;
  static constexpr int DEFAULT_PORT = DEFAULT_SERVER_PORT;
  static constexpr double CONNECT_TIMEOUT_SECONDS = 7.0;

  // A missing connection status is created, a missing client becomes a
  // ZYLNetworkClient for host and port.
  explicit NetworkZYL7000Controller(std::shared_ptr<NetworkConnectionStatus> connection = nullptr,
                                    std::string host = DEFAULT_HOST, int port = DEFAULT_PORT,
                                    std::shared_ptr<LinkClient> client = nullptr,
                                    std::shared_ptr<instrument::Clock> clock = nullptr);
  ~NetworkZYL7000Controller();
  NetworkZYL7000Controller(const NetworkZYL7000Controller&) = delete;
  NetworkZYL7000Controller& operator=(const NetworkZYL7000Controller&) = delete;

  // --- callbacks (run on the delivering thread, adapter lock released).
  // A callback must not destroy the adapter: that aborts with a message.
  void add_shared_gui_state_callback(SharedGuiStateCallback callback);
  void add_state_callback(StateCallback callback);
  void add_link_callback(LinkCallback callback);

  // --- connection
  instrument::DeviceIdentity connect();
  void disconnect();
  void attempt_safe_shutdown() {}
  instrument::DeviceState reconnect_hardware();

  // --- control
  Json acquire_control(const std::string& label);
  Json release_control();
  Json set_multi_session_enabled(bool enabled);

  // --- shared GUI state
  Json get_shared_gui_state();
  Json update_shared_gui_state(const Json& updates);
  // As above, with the revision this reply carried (the state as taken in
  // from the reply, and its revision, under one lock).
  SharedGuiSnapshot read_shared_gui_state();
  SharedGuiSnapshot publish_shared_gui_state(const Json& updates);

  // --- state
  instrument::DeviceState synchronize_core_state();
  instrument::DeviceState initialize_safe_startup() { return synchronize_core_state(); }
  instrument::DeviceState synchronize_reference_state() { return synchronize_core_state(); }
  std::pair<std::optional<std::int64_t>, std::optional<instrument::RFState>> read_sweep_activity();

  // --- confirmed-state commands
  double set_frequency_hz(double frequency_hz);
  double set_power_dbm(double power_dbm);
  bool set_phase_enabled(bool enabled);
  double set_phase_degrees(double degrees);
  instrument::RFState set_rf_enabled(bool enabled);
  instrument::DeviceState set_reference_mode(instrument::ReferenceMode mode);
  instrument::DeviceState configure_frequency_sweep(double start_hz, double stop_hz, double step_hz, double dwell_ms,
                                                    bool continuous = false, bool rf_off_at_end = true,
                                                    const std::string& trigger_mode = std::string(to_text(SweepTriggerMode::INTERNAL)));
  instrument::DeviceState configure_list_sweep(const std::vector<double>& frequencies_hz, double dwell_ms,
                                               const std::string& direction = "UP", bool continuous = false,
                                               bool rf_off_at_end = true, const std::string& trigger_mode = std::string(to_text(SweepTriggerMode::INTERNAL)));
  instrument::SweepState start_frequency_sweep(bool enable_rf = false, const std::string& trigger_mode = std::string(to_text(SweepTriggerMode::INTERNAL)));
  instrument::SweepState start_list_sweep(bool enable_rf = false, const std::string& trigger_mode = std::string(to_text(SweepTriggerMode::INTERNAL)));
  instrument::DeviceState disarm_configured_sweep();
  instrument::DeviceState send_bus_trigger();
  instrument::ShutdownResult stop_sweep();
  instrument::ShutdownResult stop_sweep_keep_rf_on(double final_frequency_hz);

  // --- unit settings
  Json get_device_info();
  Json set_unit_name(const std::string& name);
  Json set_spur_mode(int mode);
  std::string save_state();
  bool set_buzzer_enabled(bool enabled);

  // --- firmware update
  Json request_firmware_file();
  Json cancel_firmware_picker(const std::string& picker_request_id);
  std::string begin_firmware_upload(const std::string& picker_request_id, const std::string& filename,
                                    std::int64_t raw_size, const std::string& raw_sha256, std::int64_t transfer_size,
                                    const std::string& transfer_sha256, const std::string& encoding);
  std::int64_t upload_firmware_chunk(const std::string& upload_id, std::int64_t offset, const std::string& encoded_data);
  Json commit_firmware_upload(const std::string& upload_id);
  Json cancel_firmware_upload(const std::string& upload_id);

  // --- software update
  std::string prepare_software_update();
  std::string begin_software_update(const std::string& request_token, const std::string& filename,
                                    std::int64_t package_size, const std::string& package_sha256);
  std::int64_t upload_software_update_chunk(const std::string& upload_id, std::int64_t offset,
                                            const std::string& encoded_data);
  Json commit_software_update(const std::string& upload_id);
  Json cancel_software_update(const std::string& upload_id);

  // --- local
  static std::int64_t calculate_sweep_points(double start_hz, double stop_hz, double step_hz);
  instrument::ReferenceInfo reference_info_from_state(
      const std::optional<instrument::DeviceState>& state = std::nullopt) const;
  static instrument::ReferenceInfo reference_info_for(const std::optional<instrument::DeviceState>& state);

  // --- what the server last said (copies, taken under the lock)
  std::optional<instrument::DeviceIdentity> identity() const;
  std::optional<instrument::DeviceCapabilities> capabilities() const;
  std::optional<instrument::DeviceState> state() const;
  Json shared_gui_state() const;
  std::int64_t shared_gui_revision() const;
  Json control_status() const;
  const std::string& client_id() const { return client_id_; }
  const std::shared_ptr<NetworkConnectionStatus>& connection() const { return connection_; }
  const std::shared_ptr<LinkClient>& client() const { return client_; }
  // The client is the USB-B bridge's (its messages are small).
  bool over_usb() const;
  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  struct HandlerGuard;

  void handle_message(const Json& message);
  void apply_control_locked(const Json& control);
  void apply_shared_reply_locked(const Json& reply);
  void merge_device_locked(const Json& device);
  void store_state_if_present(const Json& reply);
  // Stores a state that came with `message` unless the copy holds a newer
  // one by the server's revision; true when stored.
  bool take_state_locked(const instrument::DeviceState& state, const Json& message);
  Json send_command(CommandName name, const Json& params = Json::object());
  instrument::DeviceState confirmed_state_command(CommandName name, const Json& params = Json::object());
  instrument::ShutdownResult stop_command(CommandName name, const Json& params);
  Json device_info_reply(const Json& reply);
  Json shared_request(RequestType type, const Json& payload, std::optional<double> timeout = std::nullopt);

  const std::shared_ptr<NetworkConnectionStatus> connection_;
  const std::string host_;
  const int port_;
  const std::shared_ptr<instrument::Clock> clock_;
  std::shared_ptr<LinkClient> client_;
  const std::string client_id_;
  std::shared_ptr<HandlerGuard> guard_;

  mutable std::recursive_mutex lock_;
  std::optional<instrument::DeviceIdentity> identity_;
  std::optional<instrument::DeviceCapabilities> capabilities_;
  std::optional<instrument::DeviceState> state_;
  // The server's revision of state_ (-1: none known). A reply's state reaches
  // the copy after its caller wakes, so a push of a newer state can come
  // first; the revisions keep the older one from replacing it.
  std::int64_t state_revision_ = -1;
  Json shared_gui_state_ = Json::object();
  std::int64_t shared_gui_revision_ = -1;
  Json control_status_ = Json{{"available", true}};
  std::vector<SharedGuiStateCallback> shared_callbacks_;
  std::vector<StateCallback> state_callbacks_;
  std::vector<LinkCallback> link_callbacks_;

  std::mutex hello_mutex_;
  std::condition_variable hello_cv_;
  bool hello_seen_ = false;
  std::optional<std::string> hello_problem_;  // why the last hello did not convert (under lock_)
};

}  // namespace zyl::link
