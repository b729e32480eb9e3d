/*
 * Drives a window's connection to a unit through its whole life: connecting, reading the unit back
 * after a loss, reconnecting while an update reboots it, and disconnecting. Connecting has two
 * stages: the first opens the link and, on the laptop, takes control; the second reads the device
 * state and repeats itself on failure. Slow work runs in task lambdas that return a result through
 * std::any, and the completion lambdas then change the window state and the display. Steps are
 * reported through enter(), which advances the shared connection state and keeps the availability
 * flag in line with it. Timer ids and the in-flight flag keep automatic attempts from overlapping,
 * so they must be cleared when an attempt ends or is cancelled.
 */
#include "gui/device/connection_lifecycle.hpp"
#include "gui/shell/gui_log.hpp"

#include <QHostInfo>
#include <QString>
#include <optional>
#include <stdexcept>

#include "gui/device/device_page.hpp"
#include "gui/device/device_status.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/display_text.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"
#include "link/discovery.hpp"

namespace zyl::gui {

namespace {

// Carries what the stage 2 worker read to its completion handler, which applies it in one go;
// nothing in the window changes until the required reads have succeeded.
struct Stage2Result {
  DeviceState state;
  // An empty object when the window is not a laptop or when reading the details failed, so readers
  // must check for each key.
  nlohmann::ordered_json details;
  SharedGuiSnapshot shared;
};

// Result of a refresh. The shared part is left empty when it could not be read, because the
// refresh counts as successful without it.
struct RefreshResult {
  DeviceState state;
  SharedGuiSnapshot shared;
};

// The unit is back but another computer holds its control.
class ControlRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exception_ptr cannot be inspected directly, so it is rethrown here and sorted by type. A
// refusal gives its text; any other error gives nullopt, which the caller handles as an ordinary
// failed refresh.
std::optional<std::string> control_refused_reason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ControlRefused& refused) {
    return std::string(refused.what());
  } catch (...) {
    return std::nullopt;
  }
}

// The label under which the laptop controls the unit.
std::string control_label() { return QHostInfo::localHostName().toStdString() + " laptop"; }

// The clients that control the unit: its details' count, else the window's.
long long devices_connected(const nlohmann::ordered_json& details, int window_count) {
  // The window's count is used only when positive, otherwise 1, since this window is itself
  // connected. With window_count 0 and no count in the details the result is 1; with a
  // controller_count of 2 in the details it is 2, whatever the window says.
  long long n = window_count > 0 ? window_count : 1;
  // The type is checked before get, which would throw on a null or a string and so abort the stage
  // 2 completion.
  if (details.is_object() && details.contains("controller_count") && details["controller_count"].is_number_integer()) {
    n = details["controller_count"].get<long long>();
  }
  return n;
}

}  // namespace

// Common end for a failed stage 1 and for a unit whose frequency limits were refused. In the
// second case the link is already open, so it is closed first; the message then goes both to the
// status text and to a dialog.
void ConnectionLifecycle::reject_connection(const std::shared_ptr<UnitController>& unit, const std::string& message) {
  auto& state = host_.window_state();
  try {
    unit->disconnect();
  } catch (...) {
    // A failing disconnect is only logged, so the state, the controls and the dialog below are
    // still brought up to date.
    log_failure("Disconnecting a rejected connection", std::current_exception(), spdlog::level::info);
  }
  enter(ConnectionEvent::stage1_failed);
  host_.context().set_status("Connection rejected");
  host_.set_controls_enabled(false);
  host_.force_disconnect_ui_unlock();
  state.device_status_text = message;
  host_.context().dialogs().show_message("Connection rejected", QString::fromStdString(message));
}

// Stage 1: opens the link on the window's current adapter. Success leads to the limits check and
// then to stage 2, failure to reject_connection. A caller that wants another adapter must put it
// in place before calling this.
void ConnectionLifecycle::connect_hardware_async() {
  auto& w = host_.context();
  enter(ConnectionEvent::connect_started);
  w.set_status("Connecting...");
  // The shared pointer is captured by the lambdas, so the adapter stays alive and the handlers act
  // on the same one even if the window replaces it meanwhile.
  auto unit = w.unit();
  bool laptop = w.options().role == WindowRole::laptop;
  std::string label = control_label();
  TaskOptions options;
  // The error handler shows its own dialog through reject_connection, so the task runner's is
  // switched off to avoid two.
  options.show_error = false;
  options.disable_controls = true;
  w.tasks().run(
      "connect",
      [unit, laptop, label]() -> std::any {
        DeviceIdentity identity = unit->connect();
        if (laptop) {
          try {
            // Being connected is not enough for a laptop: without control, stage 1 fails as a
            // whole and the link just opened is closed again.
            unit->acquire_control(label);
          } catch (...) {
            try {
              unit->disconnect();
            } catch (...) {
              log_failure("Disconnecting after control was refused", std::current_exception(), spdlog::level::info);
            }
            // Rethrows the acquire_control error. A disconnect failure has been dealt with in the
            // inner handler by now and does not replace it.
            throw;
          }
        }
        return identity;
      },
      [this, unit](const std::any& result) {
        // any_cast needs the exact type the worker put in; changing the worker's return type
        // without this line would throw bad_any_cast at run time.
        const auto& identity = std::any_cast<const DeviceIdentity&>(result);
        enter(ConnectionEvent::stage1_succeeded);
        try {
          host_.apply_frequency_limits();
        } catch (const std::exception& e) {
          // A unit whose limits cannot be trusted is treated as a rejected
          // connection rather than left half connected.
          reject_connection(unit, e.what());
          return;
        }
        host_.context().set_status("Connected: " + unit_text(identity.serial_number) + " (loading device state...)");
        host_.unit_info().show_identity(identity);
        device_->connection_changed();
        connect_hardware_stage2(identity, 1);
      },
      [this, unit](std::exception_ptr error) { reject_connection(unit, error_text(error)); }, options);
}

// Stage 2: reads the device state and the shared state, and on the laptop the unit's details. The
// identity comes from stage 1 and is handed on unchanged to later attempts, so a retry does not
// repeat connect or acquire_control.
void ConnectionLifecycle::connect_hardware_stage2(const DeviceIdentity& identity, int attempt) {
  auto& w = host_.context();
  host_.window_state().last_seen_shared_gui_revision = -1;
  auto unit = w.unit();
  bool laptop = w.options().role == WindowRole::laptop;
  TaskOptions options;
  options.show_error = false;
  options.disable_controls = true;
  w.tasks().run(
      "connect-followup",
      [unit, laptop]() -> std::any {
        Stage2Result result;
        // An exception from this read or the next fails the attempt and leads to a retry, unlike
        // the details below, whose failure is only logged.
        result.state = unit->initialize_safe_startup();
        result.shared = unit->get_shared_gui_state();
        result.details = nlohmann::ordered_json::object();
        if (laptop) {
          try {
            result.details = unit->get_device_info();
          } catch (...) {
            // Connected all the same; the details show as unknown.
            log_failure("Reading the unit's details");
          }
        }
        return result;
      },
      [this, unit, identity](const std::any& any_result) {
        auto& w = host_.context();
        // The outcome of a connection that has been replaced says nothing
        // about the unit connected now.
        if (unit != w.unit()) return;
        const auto& result = std::any_cast<const Stage2Result&>(any_result);
        auto& state = host_.window_state();
        std::string name;
        // A missing or non-string name leaves the name empty, and the title is then built from the
        // serial number alone.
        if (result.details.is_object() && result.details.contains("unit_name") &&
            result.details["unit_name"].is_string()) {
          name = trimmed(result.details["unit_name"].get<std::string>());
        }
        std::string unit_name = unit_text(identity.serial_number, name);
        host_.set_unit_title(unit_name);
        w.set_status("Connected: " + unit_name);
        if (w.options().role == WindowRole::laptop) device_->apply_device_info(result.details);
        state.device_status_text =
            DeviceStatus::connected(identity.serial_number, name, identity.firmware_version, trimmed(server_host()),
                                    devices_connected(result.details, host_.unit_info().controller_count.get()))
                .to_text();
        // The unit's own state goes in before the shared state, and the controls are enabled only
        // after both, so the operator cannot press anything while old values are shown.
        w.apply_device_state(result.state);
        if (result.shared.state.is_object()) host_.apply_shared_gui_state(result.shared.state, result.shared.revision);
        enter(ConnectionEvent::stage2_succeeded);
        host_.set_controls_enabled(true);
        // The laptop moves on to the CW page; other clients keep their page.
        if (w.options().role == WindowRole::laptop && host_.current_page() == Page::device) host_.show_page(Page::cw, false);
        device_->connection_changed();
        w.refresh();
      },
      [this, unit, identity, attempt](std::exception_ptr error) {
        auto& w = host_.context();
        if (unit != w.unit()) return;
        std::string serial = identity.serial_number;
        // Allows three attempts in total. Attempt 1 fails and shows 1/3, attempt 2 starts a second
        // later and shows 2/3 if it fails, and a failure of attempt 3 falls through to giving up.
        if (attempt < 3) {
          w.set_status("Connected: " + unit_text(serial) + " (retrying device sync " + std::to_string(attempt) +
                       "/3...)");
          // The id is kept so that a disconnect or a new connect can cancel the waiting retry.
          stage2_retry_id_ = w.loop().after(1000, [this, unit, identity, attempt] {
            // The timer has fired, so its id is spent; clearing it keeps cancel_stage2_retry from
            // cancelling an id that is no longer pending.
            stage2_retry_id_ = 0;
            // The adapter is compared again because it may have been replaced during the
            // one-second wait.
            if (unit == host_.context().unit()) connect_hardware_stage2(identity, attempt + 1);
          });
          return;
        }
        // The status still says connected, since stage 1 succeeded; only the reading of the state
        // is abandoned, and the reason is shown in place of the details.
        enter(ConnectionEvent::stage2_gave_up);
        w.set_status("Connected: " + unit_text(serial) + " (device details unavailable: " + error_text(error) + ")");
        host_.window_state().device_status_text =
            "Connected - could not sync device state (" + error_text(error) + ")";
      },
      options);
}

// Reads the unit back on the existing adapter instead of building a new one. A silent call comes
// from a timer or a server greeting and reports failure only in the status line, apart from a
// refused control; an operator's call gets a dialog.
void ConnectionLifecycle::reconnect_hardware_from_gui(bool silent, bool reverify_module) {
  auto& w = host_.context();
  // An operator's refresh takes over from a waiting automatic attempt. A silent one leaves the
  // chain alone, as it may be part of it.
  if (!silent) stop_software_update_auto_reconnect();
  w.set_status("Refreshing ZYL connection...");
  // The refresh starts at once instead of waiting in the queue; its worker
  // still waits for the hardware lock if an earlier task holds it.
  w.tasks().reset();
  // Holds back a second read-back if the server greets again while this one runs. The success
  // handler clears it through stop_software_update_auto_reconnect, the error handler directly.
  if (silent) reconnect_in_flight_ = true;
  auto unit = w.unit();
  // A laptop whose connection dropped takes control again, as a fresh
  // connect does: otherwise another computer could slip in.
  const bool retake_control = w.options().role == WindowRole::laptop && host_.window_state().link().control_lost();
  const std::string label = retake_control ? control_label() : std::string();
  TaskOptions options;
  options.show_error = false;
  // Together with the reset above this lets a refresh start even shortly after another task;
  // user_action separates the operator's refresh from an automatic one.
  options.debounce = false;
  options.user_action = !silent;
  w.tasks().run(
      "refresh ZYL connection",
      [unit, retake_control, label, reverify_module]() -> std::any {
        RefreshResult result;
        // Two ways to the same result: a full reconnect, or a plain read-back that falls back to
        // the full reconnect if it throws. Only a failure of the full reconnect fails the task
        // here.
        if (reverify_module) {
          result.state = unit->reconnect_hardware();
        } else {
          try {
            result.state = unit->initialize_safe_startup();
          } catch (...) {
            log_failure("Reading the unit back after its server greeted again", std::current_exception(),
                        spdlog::level::info);
            result.state = unit->reconnect_hardware();
          }
        }
        if (retake_control) {
          try {
            unit->acquire_control(label);
          } catch (...) {
            // The reason is taken before the disconnect below, whose own failure must not hide why
            // control was not obtained.
            std::string reason = error_text(std::current_exception());
            try {
              unit->disconnect();
            } catch (...) {
              log_failure("Disconnecting after control was refused", std::current_exception(), spdlog::level::info);
            }
            // Its own type lets the error handler tell this case from a failed reconnect and stop
            // trying. Whatever acquire_control threw is turned into it.
            throw ControlRefused(reason);
          }
        }
        try {
          result.shared = unit->get_shared_gui_state();
        } catch (...) {
          log_failure("Reading the shared state after a refresh");
          // The unit itself was read back, so a missing shared state does not fail the refresh;
          // the empty snapshot is skipped by the handler.
          result.shared = {};
        }
        return result;
      },
      [this, unit](const std::any& any_result) {
        const auto& result = std::any_cast<const RefreshResult&>(any_result);
        auto& w = host_.context();
        auto& state = host_.window_state();
        // Runs before the limits check, so the timer and the in-flight flag are cleared even if
        // that check then fails.
        stop_software_update_auto_reconnect();
        enter(ConnectionEvent::refresh_succeeded);
        state.last_seen_shared_gui_revision = -1;
        try {
          host_.apply_frequency_limits();
        } catch (const std::exception& e) {
          // Takes back the success entered above: the availability flag, just set to true, goes to
          // false again, and the controls are disabled.
          enter(ConnectionEvent::refresh_failed);
          w.set_status("RF STATE UNKNOWN");
          host_.set_controls_enabled(false);
          w.dialogs().show_message("Refresh failed", QString("Could not reconnect to the ZYL over USB.\n\n") + e.what());
          return;
        }
        host_.unit_info().show_identity(unit->identity());
        w.set_status("ZYL Connection Refreshed");
        w.apply_device_state(result.state);
        if (result.shared.state.is_object() && !result.shared.state.empty()) {
          host_.apply_shared_gui_state(result.shared.state, result.shared.revision);
        }
        host_.set_controls_enabled(true);
        device_->connection_changed();
      },
      [this, silent](std::exception_ptr error) {
        auto& w = host_.context();
        // Cleared ahead of the branches below, since otherwise a later greeting would be ignored
        // as if an attempt were still running.
        if (silent) reconnect_in_flight_ = false;
        if (auto refused = control_refused_reason(error)) {
          // Retrying would not help while the other computer holds the unit:
          // say so and leave the next step to the operator.
          enter(ConnectionEvent::control_refused);
          stop_software_update_auto_reconnect();
          w.set_status("RF STATE UNKNOWN");
          host_.set_controls_enabled(false);
          device_->connection_changed();
          w.dialogs().show_message("Refresh failed",
                                   QString::fromStdString("The unit is back, but this laptop could not take control "
                                                          "of it again.\n\n" + *refused));
          return;
        }
        enter(ConnectionEvent::refresh_failed);
        if (silent) {
          // The next greeting of the server tries again, and so does the
          // next scheduled attempt while an update reboots the unit.
          w.set_status("Waiting for the unit to come back online...");
          // Does nothing unless a software update is in progress. Without one, the next try waits
          // for a greeting or for the operator.
          schedule_software_update_auto_reconnect();
          return;
        }
        w.set_status("RF STATE UNKNOWN");
        host_.set_controls_enabled(false);
        w.dialogs().show_message("Refresh failed", QString::fromStdString("Could not reconnect to the ZYL over USB.\n\n" +
                                                                          error_text(error)));
      },
      options);
}

// Sorts link events into losses, which are entered and shown at once, and the rest, which are
// taken as a greeting and may start a silent read-back.
void ConnectionLifecycle::handle_link_event(const std::shared_ptr<UnitController>& unit, LinkEvent event) {
  auto& w = host_.context();
  // Late events of an adapter that has been replaced say nothing about this one.
  if (unit != w.unit()) return;
  if (event == LinkEvent::lost || event == LinkEvent::module_lost) {
    // Only a lost module leaves the connection, and the laptop's control of
    // the unit, in place.
    const bool was_connected = host_.window_state().connected;
    // The connected flag was sampled just before, because this step may change it. The window's
    // link-lost step then runs only if there was a connection to lose.
    enter(event == LinkEvent::module_lost ? ConnectionEvent::module_lost : ConnectionEvent::link_lost);
    if (was_connected) host_.link_lost();
    w.refresh();
    return;
  }
  // The server greets again after a loss, having verified the module
  // itself: the touch screen reads the unit back in by itself. So does the
  // laptop when only the module was lost; after a lost connection it leaves
  // that to its operator, who must take control again.
  const bool laptop = w.options().role == WindowRole::laptop;
  // The connection state decides by role whether a greeting is enough. The second argument skips
  // making the server verify its module again, unless the plain read-back fails.
  if (host_.window_state().link().reads_back_on_greeting(laptop) && !reconnect_in_flight_) {
    reconnect_hardware_from_gui(true, false);
  }
}

// --- the laptop's Connect/Disconnect ----------------------------------------------


std::string ConnectionLifecycle::server_host() const {
  // What is typed on the Device page wins over the window's start option, which is used only when
  // the field is empty.
  std::string field = device_->picker().server_host.get();
  return field.empty() ? host_.context().options().server_host : field;
}

void ConnectionLifecycle::toggle_device_connection() {
  if (host_.window_state().connected) {
    disconnect_selected_device();
  } else {
    connect_selected_device();
  }
}

// Checks the port, the address and the picked unit before touching anything, so a refused input
// leaves the present connection as it was. After that the order is fixed: drop the old unit, put
// the new adapter in place, clear the old state, start stage 1.
void ConnectionLifecycle::connect_selected_device() {
  auto& w = host_.context();
  auto& dialogs = w.dialogs();
  bool ok = false;
  // Text such as " 5000 " is accepted after trimming, while "50a" or an empty field leaves ok
  // false and ends the attempt.
  int port = QString::fromStdString(device_->picker().server_port.get()).trimmed().toInt(&ok);
  if (!ok) {
    dialogs.show_message("Invalid port", "Enter a valid server port.");
    return;
  }
  std::string host = trimmed(device_->picker().server_host.get());
  if (host.empty()) {
    dialogs.show_message("Invalid address", "Enter a server IP address.");
    return;
  }
  // Stays empty when no unit is picked, which marks a connection made to a typed address.
  std::optional<link::DeviceKey> key;
  std::optional<nlohmann::ordered_json> usb;
  if (auto selected = device_->picker().selected_device()) {
    key = link::device_key(*selected);
    if (link::is_usb_device(*selected)) {
      // Requires the field to be present, a string and not empty; one usable path out of the two
      // is enough.
      auto has_path = [&selected](const char* name) {
        auto it = selected->find(name);
        return it != selected->end() && it->is_string() && !it->get<std::string>().empty();
      };
      if (!has_path("usb_path_raw") && !has_path("usb_path")) {
        dialogs.show_message("USB-B unavailable", "The selected USB-B device did not provide a usable USB path.");
        return;
      }
      usb = *selected;
    } else if (!link::device_available(*selected)) {
      // An unavailable unit is described by its owner label. "offline" in any letter case means it
      // cannot be reached; any other label is shown as the one holding it.
      std::string owner =
          link::clean_owner_label(link::device_control(*selected).value("owner_label", nlohmann::ordered_json()));
      if (QString::fromStdString(owner).toLower() == "offline") {
        dialogs.show_message("Offline", "This unit is offline. Check its power and network connection, then refresh.");
      } else {
        dialogs.show_message("Device busy", QString::fromStdString("This unit is already connected by " + owner +
                                                                    ". Disconnect there first, then try again."));
      }
      return;
    }
  }
  // A retry still waiting was meant for the previous unit and must not fire into the new
  // connection.
  cancel_stage2_retry();
  try {
    w.unit()->disconnect();
  } catch (...) {
    log_failure("Disconnecting the previous unit", std::current_exception(), spdlog::level::info);
  }
  // The adapter is replaced before connect_hardware_async runs, because that captures whatever
  // adapter the window holds at that moment.
  if (usb) {
    host_.replace_unit_usb(*usb);
    // From here on host serves only as text for the status line.
    host = "USB-B";
  } else {
    host_.replace_unit(host, port);
  }
  // Entered here as well as in connect_hardware_async, so the refresh below already draws the
  // connecting state.
  enter(ConnectionEvent::connect_started);
  auto& state = host_.window_state();
  connected_device_key_ = key;
  host_.forget_connection_state();
  w.set_status("Connecting...");
  state.device_status_text = "Connecting to " + host + "...";
  host_.set_controls_enabled(false);
  // Shown while stage 1 runs, not only once it is over.
  w.refresh();
  connect_hardware_async();
}

// Steps of this class go through here instead of calling advance directly, so that state and
// availability flag change together. Steps not listed, such as a lost link or a finished stage 2,
// leave the flag as it is.
void ConnectionLifecycle::enter(ConnectionEvent event) {
  auto& state = host_.window_state();
  state.advance(event);
  switch (event) {
    case ConnectionEvent::stage1_failed:
    case ConnectionEvent::disconnected:
    case ConnectionEvent::control_refused:
    case ConnectionEvent::refresh_failed:
      host_.connection().available = false;
      break;
    case ConnectionEvent::refresh_succeeded:
      host_.connection().available = true;
      break;
    default:
      break;
  }
}

void ConnectionLifecycle::cancel_stage2_retry() {
  if (stage2_retry_id_) host_.context().loop().cancel(stage2_retry_id_);
  stage2_retry_id_ = 0;
}

// Ends the connection at the operator's request. Failures towards the unit are logged and passed
// over, so the window reaches its disconnected state even when the unit no longer answers.
void ConnectionLifecycle::disconnect_selected_device() {
  auto& w = host_.context();
  auto& state = host_.window_state();
  // A device-sync retry still waiting belongs to this connection only.
  cancel_stage2_retry();
  w.tasks().reset();
  auto unit = w.unit();
  try {
    // Control is given back while the link is still open, hence before disconnect.
    unit->release_control();
  } catch (...) {
    log_failure("Releasing control");
  }
  try {
    unit->disconnect();
  } catch (...) {
    log_failure("Disconnecting", std::current_exception(), spdlog::level::info);
  }
  enter(ConnectionEvent::disconnected);
  connected_device_key_.reset();
  host_.forget_connection_state();
  w.set_status("Disconnected");
  state.device_status_text = "Not connected";
  host_.unit_info().clear();
  host_.set_unit_title("");
  device_->picker().release_selected_device();
  host_.set_controls_enabled(false);
  host_.force_disconnect_ui_unlock();
  device_->picker().schedule_selected_device_availability_check();
  device_->connection_changed();
  w.refresh();
}

// --- reconnecting while an update reboots the unit -------------------------------

void ConnectionLifecycle::start_software_update_auto_reconnect() {
  // An attempt waiting or under way carries on with its count: starting
  // afresh would run a second chain of attempts beside it, past the limit.
  if (host_.window_state().connected || reconnect_after_id_ || reconnect_in_flight_) return;
  // The count is reset only here, not when an attempt ends, so the limit covers the whole wait for
  // one reboot.
  reconnect_attempts_ = 0;
  schedule_software_update_auto_reconnect(true);
}

// Sets a timer for the next attempt. A failed silent refresh calls this again, which makes the
// chain; it ends when the unit is connected, the update is no longer in progress or the limit is
// reached.
void ConnectionLifecycle::schedule_software_update_auto_reconnect(bool initial) {
  if (!host_.window_state().software_update_in_progress || host_.window_state().connected) return;
  auto& w = host_.context();
  // The count rises when an attempt is scheduled, not when it finishes. With a limit of 3, calls
  // at counts 0, 1 and 2 each set a timer, and the call at 3 gives up.
  if (reconnect_attempts_ >= SOFTWARE_UPDATE_RECONNECT_MAX_ATTEMPTS) {
    reconnect_after_id_ = 0;
    enter(ConnectionEvent::reboot_wait_gave_up);
    w.set_status("Unit is taking longer than expected -- press Refresh ZYL Connection when it is back online.");
    return;
  }
  enter(ConnectionEvent::reboot_wait_started);
  ++reconnect_attempts_;
  // The first attempt has its own delay, 1500 ms unless changed; later ones use the regular
  // interval.
  int delay = initial ? first_reconnect_delay_ms : reconnect_interval_ms;
  reconnect_after_id_ = w.loop().after(delay, [this] {
    // Cleared before the refresh starts, so a zero id together with the in-flight flag tells a
    // running attempt from a waiting one.
    reconnect_after_id_ = 0;
    reconnect_hardware_from_gui(true);
  });
}

// Cancels a waiting attempt and clears the flag, but does not stop a refresh task already running.
// The attempt count is kept until the next start.
void ConnectionLifecycle::stop_software_update_auto_reconnect() {
  if (reconnect_after_id_) host_.context().loop().cancel(reconnect_after_id_);
  reconnect_after_id_ = 0;
  reconnect_in_flight_ = false;
}

}  // namespace zyl::gui
