#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "instrument/zyl7000_controller.hpp"
#include "server/served_instrument.hpp"

namespace zyl::server {

// Serves a ZYL7000Controller: every command of the wire protocol runs
// through the controller's own checked operation, and the state it reports
// afterwards is the state the controller confirmed.
class ControllerInstrument final : public ServedInstrument {
 public:
  // `port`: the serial port to open; none lets the controller search.
  ControllerInstrument(std::shared_ptr<instrument::ZYL7000Controller> controller, std::optional<std::string> port);

  void connect() override;
  std::optional<instrument::DeviceIdentity> identity() override { return controller_->identity(); }
  std::optional<instrument::DeviceCapabilities> capabilities() override { return controller_->capabilities(); }
  instrument::DeviceState read_state() override;
  std::optional<instrument::DeviceState> state_after_connect() override { return controller_->state(); }
  CommandOutcome run(const std::string& name, const link::Json& params) override;
  std::optional<std::string> unit_name() override;
  std::optional<int> spur_mode() override;
  void close() override;
  std::optional<std::string> lost_link() override;

  const std::shared_ptr<instrument::ZYL7000Controller>& controller() const { return controller_; }

 private:
  link::Json run_operation(const std::string& name, const link::Json& params);
  void read_unit_settings();

  const std::shared_ptr<instrument::ZYL7000Controller> controller_;
  const std::optional<std::string> port_;
  std::mutex mutex_;  // cached unit settings
  std::optional<std::string> unit_name_;
  std::optional<int> spur_mode_;
};

}  // namespace zyl::server
