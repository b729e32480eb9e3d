#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/shell/unit_records.hpp"
#include "link/hid_device.hpp"
#include "link/network_hardware_adapter.hpp"
#include "update/update_upload.hpp"

namespace zyl::gui {

// Errors the window raises itself (frequency limits of a connected unit)
// belong to the instrument family.
using UnitError = instrument::ZYLError;

// Link availability shared by the window and its adapter: true while the
// server link is up and the server has the instrument.
using link::NetworkConnectionStatus;
using link::LinkEvent;
// A shared GUI state with the revision the server gave it, taken together.
using link::SharedGuiSnapshot;

// The window's view of the remote controller adapter, one interface per role
// so that an area depends only on the operations it uses and a fake
// implements only the roles its test needs. Operations block and run on the
// task runner's worker; the accessors may be read from any thread; callbacks
// run on the link's delivering thread.

// Connection, state reads and the server's pushed messages.
class UnitLink {
 public:
  virtual ~UnitLink() = default;

  virtual DeviceIdentity connect() = 0;
  virtual void disconnect() = 0;
  virtual void acquire_control(const std::string& label) = 0;
  virtual void release_control() = 0;

  virtual DeviceState synchronize_core_state() = 0;
  virtual DeviceState initialize_safe_startup() = 0;
  virtual DeviceState reconnect_hardware() = 0;
  virtual SharedGuiSnapshot get_shared_gui_state() = 0;
  virtual nlohmann::ordered_json get_device_info() = 0;

  virtual std::optional<DeviceState> state() const = 0;
  virtual std::optional<DeviceIdentity> identity() const = 0;
  virtual std::optional<DeviceCapabilities> capabilities() const = 0;

  // Each pushed state comes with the revision it was pushed with.
  virtual void add_shared_gui_state_callback(
      std::function<void(const nlohmann::ordered_json&, long long revision)> callback) = 0;
  virtual void add_state_callback(std::function<void(const DeviceState&)> callback) = 0;
  // The link was lost, or the server greeted again.
  virtual void add_link_callback(std::function<void(LinkEvent)> callback) = 0;
};

// CW settings and the RF output.
class CwControl {
 public:
  virtual ~CwControl() = default;

  virtual void set_frequency_hz(double frequency_hz) = 0;
  virtual void set_power_dbm(double power_dbm) = 0;
  virtual void set_phase_enabled(bool enabled) = 0;
  virtual void set_phase_degrees(double degrees) = 0;
  virtual void set_rf_enabled(bool enabled) = 0;
  // Ends a configured or running sweep; the unit turns RF off with it.
  virtual instrument::ShutdownResult stop_sweep() = 0;
  virtual std::string save_state() = 0;
};

// Sweeps: configure, start or arm, trigger, follow and end them.
class SweepControl {
 public:
  virtual ~SweepControl() = default;

  virtual DeviceState configure_frequency_sweep(double start_hz, double stop_hz, double step_hz, double dwell_ms,
                                                bool continuous, bool rf_off_at_end,
                                                const std::string& trigger_mode) = 0;
  virtual DeviceState configure_list_sweep(const std::vector<double>& frequencies_hz, double dwell_ms,
                                           const std::string& direction, bool continuous, bool rf_off_at_end,
                                           const std::string& trigger_mode) = 0;
  virtual SweepState start_frequency_sweep(bool enable_rf, const std::string& trigger_mode) = 0;
  virtual SweepState start_list_sweep(bool enable_rf, const std::string& trigger_mode) = 0;
  // Leaves sweep mode with the configuration kept in the unit's memory.
  virtual DeviceState disarm_configured_sweep() = 0;
  virtual DeviceState send_bus_trigger() = 0;
  // Stops the sweep, sets the CW frequency and keeps RF on.
  virtual instrument::ShutdownResult stop_sweep_keep_rf_on(double final_frequency_hz) = 0;
  // The unit's sweep index (none when it reports none) and RF state.
  virtual std::pair<std::optional<std::int64_t>, std::optional<RFState>> read_sweep_activity() = 0;
  // The server runs its own safe shutdown; nothing to do from the window.
  virtual void attempt_safe_shutdown() {}
};

// The settings every window of a unit shares.
class SharedGuiControl {
 public:
  virtual ~SharedGuiControl() = default;
  // Sends the changed members by section; returns the server's whole state
  // with the revision it gave this change.
  virtual SharedGuiSnapshot update_shared_gui_state(const nlohmann::ordered_json& updates) = 0;
};

// The unit's own settings: name, spur mode, multi-session, buzzer.
class UnitSettingsControl {
 public:
  virtual ~UnitSettingsControl() = default;
  virtual nlohmann::ordered_json set_unit_name(const std::string& name) = 0;
  virtual nlohmann::ordered_json set_spur_mode(int mode) = 0;
  virtual void set_multi_session_enabled(bool enabled) = 0;
  // The flag the unit confirms.
  virtual bool set_buzzer_enabled(bool enabled) = 0;
};

// The reference clock.
class ReferenceControl {
 public:
  virtual ~ReferenceControl() = default;
  virtual DeviceState set_reference_mode(instrument::ReferenceMode mode) = 0;
  virtual DeviceState synchronize_reference_state() = 0;
};

// Software packages and firmware files sent to the unit. The operations
// returned refer to this adapter: the caller keeps it alive while it uses
// them.
class UpdateControl {
 public:
  virtual ~UpdateControl() = default;
  // The id the unit knows this window's link by (it aims firmware file
  // requests at one client).
  virtual std::string client_id() const = 0;
  // Bytes per upload chunk: small over the USB-B bridge.
  virtual std::size_t upload_chunk_bytes() const = 0;
  // Asks the unit to want a firmware file from the computer that controls
  // it; returns the unit's reply with its "firmware" section.
  virtual nlohmann::ordered_json request_firmware_file() = 0;
  virtual update::SoftwareUploadOperations software_upload_operations() = 0;
  virtual update::FirmwareUploadOperations firmware_upload_operations() = 0;
};

// Everything the window uses of one unit.
class UnitController : public UnitLink,
                       public CwControl,
                       public SweepControl,
                       public SharedGuiControl,
                       public UnitSettingsControl,
                       public ReferenceControl,
                       public UpdateControl {};

using UnitControllerFactory = std::function<std::shared_ptr<UnitController>(
    const std::string& host, int port, std::shared_ptr<NetworkConnectionStatus> connection)>;

// The adapter for a unit on the USB-B bridge, from its discovery record.
using UsbControllerFactory = std::function<std::shared_ptr<UnitController>(
    const nlohmann::ordered_json& record, std::shared_ptr<NetworkConnectionStatus> connection)>;

}  // namespace zyl::gui
