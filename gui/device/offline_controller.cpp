// Until the link library is part of this build the window has an adapter
// that reaches nothing: every operation fails as a lost link would.
#include "gui/shell/unit_controller.hpp"

namespace zyl::gui {

namespace {

// Operations that need a unit throw through fail(), while those that end or observe something
// return quietly, so code that tidies up or registers callbacks can run without a unit.
class OfflineController final : public UnitController {
 public:
  OfflineController(std::string host, int port) : host_(std::move(host)), port_(port) {}
  // [[noreturn]] lets the overrides that return a value consist of this call alone, without a
  // return statement. Host "unit" and port 5000 give "Could not connect to ZYL server at
  // unit:5000".
  [[noreturn]] void fail() const {
    throw UnitError("Could not connect to ZYL server at " + host_ + ":" + std::to_string(port_));
  }
  DeviceIdentity connect() override { fail(); }
  // Does not throw: there is no link to close, and a caller may tidy up after a failed connect().
  void disconnect() override {}
  void acquire_control(const std::string&) override { fail(); }
  void release_control() override {}
  DeviceState synchronize_core_state() override { fail(); }
  DeviceState initialize_safe_startup() override { fail(); }
  DeviceState reconnect_hardware() override { fail(); }
  nlohmann::ordered_json get_shared_gui_state() override { fail(); }
  nlohmann::ordered_json get_device_info() override { fail(); }
  void set_frequency_hz(double) override { fail(); }
  void set_power_dbm(double) override { fail(); }
  void set_phase_enabled(bool) override { fail(); }
  void set_phase_degrees(double) override { fail(); }
  void set_rf_enabled(bool) override { fail(); }
  void stop_sweep() override { fail(); }
  std::string save_state() override { fail(); }
  std::optional<DeviceState> state() const override { return std::nullopt; }
  std::optional<DeviceIdentity> identity() const override { return std::nullopt; }
  std::optional<DeviceCapabilities> capabilities() const override { return std::nullopt; }
  long long shared_gui_revision() const override { return -1; }
  ReferenceInfo reference_info_from_state(const std::optional<DeviceState>&) const override { return {}; }
  void add_shared_gui_state_callback(std::function<void(const nlohmann::ordered_json&)>) override {}
  // The callback is dropped, since no state ever arrives here to report.
  void add_state_callback(std::function<void(const DeviceState&)>) override {}

 private:
  std::string host_;
  int port_;
};

}  // namespace

// The network adapter's source defines this same function, so a program can link only one of the
// two.
UnitControllerFactory default_controller_factory() {
  return [](const std::string& host, int port, std::shared_ptr<NetworkConnectionStatus>) {
    return std::make_shared<OfflineController>(host, port);
  };
}

}  // namespace zyl::gui
