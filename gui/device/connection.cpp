// Connecting on the unit: the automatic start-up connection in two stages,
// the pushed-message handlers and "Refresh ZYL Connection".
#include <QHostInfo>

#include "gui/shell/main_window.hpp"

namespace zyl::gui {

namespace {

// Carries what the follow-up worker read to its success handler inside a std::any. The any_cast
// there names exactly this type, so the worker must return this struct and nothing else, or the
// cast throws.
struct Stage2Result {
  DeviceState state;
  nlohmann::ordered_json details;
  nlohmann::ordered_json shared;
};

// The refresh counterpart of Stage2Result, without details. An empty object in shared marks a
// shared state that could not be read, and the success handler then leaves the sections alone.
struct RefreshResult {
  DeviceState state;
  nlohmann::ordered_json shared;
};

std::string unit_text(const std::string& serial) {
  return std::string(DISPLAY_PRODUCT_NAME) + " S/N " + serial;
}

}  // namespace

// The state is captured by value because the reference may no longer be valid when the posted call
// runs.
void RFSignalGenerator::handle_device_state_message(const DeviceState& state) {
  // Link thread: schedule only.
  post([this, state] { apply_device_state(state); });
}

void RFSignalGenerator::handle_shared_gui_state_message(const nlohmann::ordered_json& shared_state) {
  auto hw = hardware_;
  // Read before posting, so that the number belongs to the moment the message arrived and not to
  // the later moment the posted call runs. Without hardware it is -1, which does not count as
  // newer than a freshly reset last-seen value.
  long long revision = hw ? hw->shared_gui_revision() : -1;
  post([this, shared_state, revision] { apply_shared_gui_state(shared_state, revision); });
}

void RFSignalGenerator::apply_shared_gui_state(const nlohmann::ordered_json& shared_state, long long revision) {
  // The shared-state area takes the sections in; until it exists only the
  // revision is remembered.
  if (revision > last_seen_shared_gui_revision) last_seen_shared_gui_revision = revision;
  (void)shared_state;
}

// Stage 1 of connecting. The worker opens the link and, on a laptop, takes control; the success
// handler applies the unit's limits and starts stage 2, while the error handler returns the window
// to its disconnected state.
void RFSignalGenerator::connect_hardware_async() {
  shared_gui_ready = false;
  connection_status.set("Connecting...");
  // Copied so that the worker uses the controller that was current when the task was started,
  // without reading the member from the worker.
  auto hw = hardware_;
  bool laptop = options_.show_device_page;
  std::string label = QHostInfo::localHostName().toStdString() + " laptop";
  TaskOptions opts;
  opts.show_error = false;
  opts.disable_controls = true;
  run_hardware_task(
      "connect",
      [hw, laptop, label]() -> std::any {
        DeviceIdentity identity = hw->connect();
        if (laptop) {
          try {
            hw->acquire_control(label);
          } catch (...) {
            // A laptop that was refused control must not keep the link open. A failure of the
            // disconnect itself is swallowed, so that the rethrow below still reports why control
            // was refused.
            try {
              hw->disconnect();
            } catch (...) {
            }
            throw;
          }
        }
        return identity;
      },
      [this](const std::any& result) {
        const auto& identity = std::any_cast<const DeviceIdentity&>(result);
        // Set before the limits are applied and taken back below if they are rejected, so each
        // exit from this handler leaves the flag matching the outcome.
        connected = true;
        try {
          apply_frequency_capabilities();
        } catch (const std::exception& e) {
          // A unit whose limits cannot be trusted is treated as a rejected
          // connection rather than left half connected.
          try {
            hardware_->disconnect();
          } catch (...) {
          }
          connected = false;
          connection_->available = false;
          connection_status.set("Connection rejected");
          set_controls_enabled(false);
          show_message("Connection rejected", e.what());
          return;
        }
        connection_status.set("Connected: " + unit_text(identity.serial_number) + " (loading device state...)");
        device_serial_text.set("Serial: " + identity.serial_number);
        device_firmware_text.set("FW: " + identity.firmware_version);
        // The revision is optional: 3 gives "HW: 3", a missing one gives "HW: --".
        device_hardware_text.set("HW: " + (identity.hardware_revision ? std::to_string(*identity.hardware_revision)
                                                                      : std::string("--")));
        // The attempt number counts from 1 and is passed along by each retry.
        connect_hardware_stage2(identity, 1);
      },
      [this](std::exception_ptr error) {
        // The link may be half open or already closed here, so a failing disconnect is ignored and
        // the rest of the clean-up still runs.
        try {
          hardware_->disconnect();
        } catch (...) {
        }
        connected = false;
        connection_->available = false;
        shared_gui_ready = false;
        connection_status.set("Connection rejected");
        set_controls_enabled(false);
        reset_task_runner();
        sweeping = false;
        refresh_sweep_lock_visuals();
        device_status_text = error_text(error);
        show_message("Connection rejected", QString::fromStdString(error_text(error)));
      },
      opts);
}

// Stage 2 reads the unit's state and finishes the window's set-up. A failed attempt starts the
// whole stage again through a timer, so its steps must stand being repeated on the same
// connection.
void RFSignalGenerator::connect_hardware_stage2(const DeviceIdentity& identity, int attempt) {
  // Revisions of an earlier connection say nothing about this one. Without the reset, a unit that
  // counts from a lower number would never raise the remembered value.
  last_seen_shared_gui_revision = -1;
  auto hw = hardware_;
  bool laptop = options_.show_device_page;
  TaskOptions opts;
  opts.show_error = false;
  opts.disable_controls = true;
  run_hardware_task(
      "connect-followup",
      [hw, laptop]() -> std::any {
        Stage2Result result;
        // The safe start-up comes first, and its failure or that of the shared state fails the
        // attempt. The details below are optional and cannot.
        result.state = hw->initialize_safe_startup();
        result.shared = hw->get_shared_gui_state();
        result.details = nlohmann::ordered_json::object();
        if (laptop) {
          try {
            result.details = hw->get_device_info();
          } catch (...) {
          }
        }
        return result;
      },
      [this, identity](const std::any& any_result) {
        const auto& result = std::any_cast<const Stage2Result&>(any_result);
        std::string name;
        // The type is checked before get<std::string>(), which throws on anything but a string. A
        // missing or blank name leaves the brackets out of the title: serial A12 named "Lab" ends
        // in "S/N A12 (Lab)", without a name just in "S/N A12".
        if (result.details.is_object() && result.details.contains("unit_name") &&
            result.details["unit_name"].is_string()) {
          name = QString::fromStdString(result.details["unit_name"].get<std::string>()).trimmed().toStdString();
        }
        std::string unit = unit_text(identity.serial_number) + (name.empty() ? "" : " (" + name + ")");
        setWindowTitle(QString::fromStdString(std::string(APP_WINDOW_TITLE) + " - " + unit));
        connection_status.set("Connected: " + unit);
        std::string firmware = identity.firmware_version.empty() ? "--" : identity.firmware_version;
        device_status_text = "Connected to " + unit + " FW " + firmware + " at " +
                             QString::fromStdString(server_host.get()).trimmed().toStdString();
        apply_device_state(result.state);
        if (result.shared.is_object()) apply_shared_gui_state(result.shared, hardware_->shared_gui_revision());
        // Set after both states are applied and before the controls are enabled, so the operator
        // does not work on values from before the connection.
        shared_gui_ready = true;
        set_controls_enabled(true);
        refresh();
      },
      [this, identity, attempt](std::exception_ptr error) {
        std::string serial = identity.serial_number;
        // Attempts 1 and 2 each wait 1000 ms and start the next one; the first failure shows
        // "1/3". When attempt 3 fails, the code below reports the error and keeps the link, since
        // stage 1 did succeed.
        if (attempt < 3) {
          connection_status.set("Connected: " + unit_text(serial) + " (retrying device sync " +
                                std::to_string(attempt) + "/3...)");
          after(1000, [this, identity, attempt] { connect_hardware_stage2(identity, attempt + 1); });
          return;
        }
        connection_status.set("Connected: " + unit_text(serial) + " (device details unavailable: " +
                              error_text(error) + ")");
        device_status_text = "Connected - could not sync device state (" + error_text(error) + ")";
      },
      opts);
}

// Reopens the link to the same unit. With silent set, a failure shows a waiting status instead of
// a dialog, and the task is not marked as a user action.
void RFSignalGenerator::reconnect_hardware_from_gui(bool silent) {
  connection_status.set("Refreshing ZYL connection...");
  // The refresh starts at once instead of waiting in the queue; its worker
  // still waits for the hardware lock if an earlier task holds it.
  reset_task_runner();
  auto hw = hardware_;
  TaskOptions opts;
  opts.show_error = false;
  opts.debounce = false;
  opts.user_action = !silent;
  run_hardware_task(
      "refresh ZYL connection",
      [hw]() -> std::any {
        RefreshResult result;
        result.state = hw->reconnect_hardware();
        try {
          // The device state is enough for a refresh to succeed, so a failed read of the shared
          // state becomes an empty object instead of an error.
          result.shared = hw->get_shared_gui_state();
        } catch (...) {
          result.shared = nlohmann::ordered_json::object();
        }
        return result;
      },
      [this](const std::any& any_result) {
        const auto& result = std::any_cast<const RefreshResult&>(any_result);
        connected = true;
        connection_->available = true;
        // Cleared before the new shared state is applied, as its revisions may start again from a
        // lower number.
        last_seen_shared_gui_revision = -1;
        try {
          apply_frequency_capabilities();
        } catch (const std::exception& e) {
          connected = false;
          connection_status.set("RF STATE UNKNOWN");
          set_controls_enabled(false);
          show_message("Refresh failed", QString("Could not reconnect to the ZYL over USB.\n\n") + e.what());
          return;
        }
        if (auto identity = hardware_->identity()) {
          device_serial_text.set("Serial: " + identity->serial_number);
          device_firmware_text.set("FW: " + identity->firmware_version);
          device_hardware_text.set("HW: " + (identity->hardware_revision ? std::to_string(*identity->hardware_revision)
                                                                         : std::string("--")));
        }
        connection_status.set("ZYL Connection Refreshed");
        apply_device_state(result.state);
        // Stricter than stage 2, which accepts an empty object: here emptiness stands for a failed
        // read.
        if (result.shared.is_object() && !result.shared.empty()) {
          apply_shared_gui_state(result.shared, hardware_->shared_gui_revision());
        }
        shared_gui_ready = true;
        set_controls_enabled(true);
      },
      [this, silent](std::exception_ptr error) {
        connected = false;
        connection_->available = false;
        if (silent) {
          connection_status.set("Waiting for the unit to come back online...");
          return;
        }
        connection_status.set("RF STATE UNKNOWN");
        set_controls_enabled(false);
        show_message("Refresh failed", QString::fromStdString("Could not reconnect to the ZYL over USB.\n\n" +
                                                              error_text(error)));
      },
      opts);
}

}  // namespace zyl::gui
