// The window's adapter: the remote controller adapter over the JSON-line link.
#include "gui/device/network_unit_controller.hpp"
#include "link/usb_client.hpp"

namespace zyl::gui {

namespace {

// Gives the window's UnitController interface on top of the link library's controller. Calls pass
// straight through with their arguments in the same order, and no error is caught here, so an
// exception from the adapter reaches the caller. One class serves both links: the USB factory
// hands a client to the constructor, the network factory does not.
class NetworkUnitController final : public UnitController {
 public:
  // Without a client the adapter gets a null pointer next to the host and port. Both shared
  // pointers are moved on, so this object keeps no reference of its own to the status or the
  // client.
  NetworkUnitController(const std::string& host, int port, std::shared_ptr<NetworkConnectionStatus> connection,
                        std::shared_ptr<link::LinkClient> client = nullptr)
      : adapter_(std::move(connection), host, port, std::move(client)) {}

  DeviceIdentity connect() override { return adapter_.connect(); }
  void disconnect() override { adapter_.disconnect(); }
  void acquire_control(const std::string& label) override { adapter_.acquire_control(label); }
  void release_control() override { adapter_.release_control(); }
  DeviceState synchronize_core_state() override { return adapter_.synchronize_core_state(); }
  DeviceState initialize_safe_startup() override { return adapter_.initialize_safe_startup(); }
  DeviceState reconnect_hardware() override { return adapter_.reconnect_hardware(); }
  // The names differ here: reading goes to read_shared_gui_state(), and update_shared_gui_state()
  // below goes to publish_shared_gui_state().
  SharedGuiSnapshot get_shared_gui_state() override { return adapter_.read_shared_gui_state(); }
  nlohmann::ordered_json get_device_info() override { return adapter_.get_device_info(); }
  void set_frequency_hz(double hz) override { adapter_.set_frequency_hz(hz); }
  void set_power_dbm(double dbm) override { adapter_.set_power_dbm(dbm); }
  void set_phase_enabled(bool enabled) override { adapter_.set_phase_enabled(enabled); }
  void set_phase_degrees(double degrees) override { adapter_.set_phase_degrees(degrees); }
  void set_rf_enabled(bool enabled) override { adapter_.set_rf_enabled(enabled); }
  instrument::ShutdownResult stop_sweep() override { return adapter_.stop_sweep(); }
  // Sweeps.
  DeviceState configure_frequency_sweep(double start_hz, double stop_hz, double step_hz, double dwell_ms,
                                        bool continuous, bool rf_off_at_end, const std::string& trigger) override {
    return adapter_.configure_frequency_sweep(start_hz, stop_hz, step_hz, dwell_ms, continuous, rf_off_at_end, trigger);
  }
  DeviceState configure_list_sweep(const std::vector<double>& hz, double dwell_ms, const std::string& direction,
                                   bool continuous, bool rf_off_at_end, const std::string& trigger) override {
    return adapter_.configure_list_sweep(hz, dwell_ms, direction, continuous, rf_off_at_end, trigger);
  }
  SweepState start_frequency_sweep(bool enable_rf, const std::string& trigger) override {
    return adapter_.start_frequency_sweep(enable_rf, trigger);
  }
  SweepState start_list_sweep(bool enable_rf, const std::string& trigger) override {
    return adapter_.start_list_sweep(enable_rf, trigger);
  }
  DeviceState disarm_configured_sweep() override { return adapter_.disarm_configured_sweep(); }
  DeviceState send_bus_trigger() override { return adapter_.send_bus_trigger(); }
  instrument::ShutdownResult stop_sweep_keep_rf_on(double hz) override { return adapter_.stop_sweep_keep_rf_on(hz); }
  // Either value may be absent, so a caller has to test each one before using it.
  std::pair<std::optional<std::int64_t>, std::optional<RFState>> read_sweep_activity() override {
    return adapter_.read_sweep_activity();
  }
  std::string save_state() override { return adapter_.save_state(); }
  SharedGuiSnapshot update_shared_gui_state(const nlohmann::ordered_json& updates) override {
    return adapter_.publish_shared_gui_state(updates);
  }
  nlohmann::ordered_json set_unit_name(const std::string& name) override { return adapter_.set_unit_name(name); }
  nlohmann::ordered_json set_spur_mode(int mode) override { return adapter_.set_spur_mode(mode); }
  void set_multi_session_enabled(bool enabled) override { adapter_.set_multi_session_enabled(enabled); }
  bool set_buzzer_enabled(bool enabled) override { return adapter_.set_buzzer_enabled(enabled); }
  DeviceState set_reference_mode(instrument::ReferenceMode mode) override { return adapter_.set_reference_mode(mode); }
  DeviceState synchronize_reference_state() override { return adapter_.synchronize_reference_state(); }
  // The state, the identity and the capabilities are optional, so callers have to allow for an
  // empty result.
  std::optional<DeviceState> state() const override { return adapter_.state(); }
  std::optional<DeviceIdentity> identity() const override { return adapter_.identity(); }
  std::optional<DeviceCapabilities> capabilities() const override { return adapter_.capabilities(); }
  void add_shared_gui_state_callback(
      std::function<void(const nlohmann::ordered_json&, long long)> callback) override {
    adapter_.add_shared_gui_state_callback(std::move(callback));
  }
  void add_state_callback(std::function<void(const DeviceState&)> callback) override {
    adapter_.add_state_callback(std::move(callback));
  }
  void add_link_callback(std::function<void(LinkEvent)> callback) override {
    adapter_.add_link_callback(std::move(callback));
  }

  // Updates.
  std::string client_id() const override { return adapter_.client_id(); }
  // The chunk size depends on the kind of link, so the adapter is asked at each call whether it
  // runs over USB.
  std::size_t upload_chunk_bytes() const override { return update::upload_chunk_bytes(adapter_.over_usb()); }
  nlohmann::ordered_json request_firmware_file() override { return adapter_.request_firmware_file(); }
  // The upload steps are made from this object's adapter, so an upload goes through the same
  // adapter as the other commands.
  update::SoftwareUploadOperations software_upload_operations() override {
    return update::software_upload_operations(adapter_);
  }
  update::FirmwareUploadOperations firmware_upload_operations() override {
    return update::firmware_upload_operations(adapter_);
  }

 private:
  // Held by value, so the adapter lives exactly as long as this controller.
  link::NetworkZYL7000Controller adapter_;
};

}  // namespace

UnitControllerFactory default_controller_factory() {
  // Each call makes a new controller for its host and port; connect() is a separate step left to
  // the caller.
  return [](const std::string& host, int port, std::shared_ptr<NetworkConnectionStatus> connection) {
    return std::make_shared<NetworkUnitController>(host, port, std::move(connection));
  };
}

UsbControllerFactory default_usb_controller_factory(std::shared_ptr<link::HidBackend> backend) {
  // The factory holds its own reference to the backend, so the backend lives at least as long as
  // the factory, and each client's options get a further reference.
  return [backend](const nlohmann::ordered_json& record, std::shared_ptr<NetworkConnectionStatus> connection) {
    link::UsbClientOptions options;
    // Reads a text member of the record; a missing member, one of another type and an empty text
    // all count as absent. The type is tested first because get<std::string>() throws on a value
    // that is not a text.
    auto text = [&record](const char* key) -> std::optional<std::string> {
      auto it = record.find(key);
      if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
      return it->get<std::string>();
    };
    options.path = text("usb_path_raw");
    // The plain path is only the fallback. With usb_path_raw empty and usb_path "A" the path
    // becomes "A"; with neither usable it stays unset.
    if (!options.path) options.path = text("usb_path");
    // Copies an object member out of the record, so the options do not depend on the record after
    // this call. A missing or null member, such as "control": null, gives nullopt and not an empty
    // object.
    auto map = [&record](const char* key) -> std::optional<nlohmann::ordered_json> {
      auto it = record.find(key);
      if (it == record.end() || !it->is_object()) return std::nullopt;
      return *it;
    };
    options.identity = map("identity");
    options.capabilities = map("capabilities");
    options.device_info = map("device");
    options.control = map("control");
    options.backend = backend;
    auto client = std::make_shared<link::ZYLUsbClient>(std::move(options));
    // A USB link has no network address, so "USB-B" and 0 fill the places of host and port, and
    // the client made above goes along as the last argument.
    return std::make_shared<NetworkUnitController>("USB-B", 0, std::move(connection), std::move(client));
  };
}

}  // namespace zyl::gui
