#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gui/shell/page.hpp"
#include "gui/shell/unit_controller.hpp"
#include "gui/shell/connection_state.hpp"
#include "gui/shell/constants.hpp"
#include "link/discovery.hpp"

namespace zyl::gui {

class DevicePage;
class UnitInfo;
class WindowContext;
struct WindowState;

// What the connection lifecycle needs of the window beyond the areas'
// context: the window-wide state it writes and the window's own steps.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual WindowContext& context() = 0;
  virtual WindowState& window_state() = 0;
  virtual NetworkConnectionStatus& connection() = 0;
  virtual UnitInfo& unit_info() = 0;
  virtual void set_controls_enabled(bool enabled) = 0;
  // "{title} - {unit}" while connected; an empty unit gives the plain title.
  virtual void set_unit_title(const std::string& unit) = 0;
  // The unit's frequency limits; throws UnitError when they cannot be trusted.
  virtual void apply_frequency_limits() = 0;
  virtual void apply_shared_gui_state(const nlohmann::ordered_json& shared, long long revision) = 0;
  // The fault rule's link-lost step, without a box and without the redraw
  // (the caller redraws).
  virtual void link_lost() = 0;
  // Clears every lock on the interface after a failure or disconnect.
  virtual void force_disconnect_ui_unlock() = 0;

  // Builds a new adapter for (host, port) in place of the current one.
  virtual void replace_unit(const std::string& host, int port) { (void)host, (void)port; }
  // The same for a unit on the USB-B bridge, from its discovery record.
  virtual void replace_unit_usb(const nlohmann::ordered_json& record) { (void)record; }
  // Forgets the last confirmed state and this window's unconfirmed shared
  // members (a new connection starts from nothing).
  virtual void forget_connection_state() {}
  virtual void show_page(Page page, bool publish) { (void)page, (void)publish; }
  virtual Page current_page() const { return Page::device; }
};

// Connecting to a unit and keeping the connection: the two connect stages,
// "Refresh ZYL Connection", and following the adapter's link events (a lost
// link is shown at once; on the touch screen a server that greets again is
// read back in by itself). Event loop thread only; the instrument work runs as
// tasks, each on the adapter captured when its step started.
class ConnectionLifecycle {
 public:
  explicit ConnectionLifecycle(ConnectionHost& host) : host_(host) {}
  // The Device page: its address fields and unit picker, its connection
  // buttons and the unit's details. Attached once, right after it is built.
  void attach(DevicePage& page) { device_ = &page; }

  void connect_hardware_async();
  void connect_hardware_stage2(const DeviceIdentity& identity, int attempt = 1);
  // With `reverify_module` false the unit is read back without making the
  // server open and verify its module again: for a server that greets
  // again, which has just done so itself (it is asked to only when it holds
  // no verified module).
  void reconnect_hardware_from_gui(bool silent = false, bool reverify_module = true);
  // From the adapter's link callback, on the event loop.
  void handle_link_event(const std::shared_ptr<UnitController>& unit, LinkEvent event);
  // The fault rule found the link gone: wait for the server to greet again.
  void link_lost_noticed() { enter(ConnectionEvent::link_found_down); }

  // --- the laptop: Connect/Disconnect of the Device page
  void toggle_device_connection();
  void connect_selected_device();
  void disconnect_selected_device();
  // Device key of the unit picked on the Device page; none for a typed address.
  const std::optional<link::DeviceKey>& connected_device_key() const { return connected_device_key_; }

  // --- reconnecting by itself while a software update reboots the unit
  static constexpr int FIRST_RECONNECT_DELAY_MS = 1500;
  // The delays of the automatic reconnect (tests shorten them).
  int first_reconnect_delay_ms = FIRST_RECONNECT_DELAY_MS;
  int reconnect_interval_ms = SOFTWARE_UPDATE_RECONNECT_INTERVAL_MS;
  void start_software_update_auto_reconnect();
  void schedule_software_update_auto_reconnect(bool initial = false);
  void stop_software_update_auto_reconnect();
  bool auto_reconnect_scheduled() const { return reconnect_after_id_ != 0; }
  int auto_reconnect_attempts() const { return reconnect_attempts_; }
  // An automatic attempt is running (its timer has fired).
  bool auto_reconnect_in_flight() const { return reconnect_in_flight_; }

 private:
  // The server-host field, or the window's option without one.
  std::string server_host() const;
  // The connect stages failed or the unit's limits cannot be trusted.
  void reject_connection(const std::shared_ptr<UnitController>& unit, const std::string& message);

  // Moves the connection on and keeps the link's availability flag as the
  // steps that end or restore a link set it (the adapter sets it too, from
  // what the server says).
  void enter(ConnectionEvent event);
  void cancel_stage2_retry();

  ConnectionHost& host_;
  DevicePage* device_ = nullptr;
  int stage2_retry_id_ = 0;  // the scheduled device-sync retry, if any
  std::optional<link::DeviceKey> connected_device_key_;
  int reconnect_after_id_ = 0;
  int reconnect_attempts_ = 0;
  // A silent refresh runs (a timed attempt or a greeting's read-back).
  bool reconnect_in_flight_ = false;
};

}  // namespace zyl::gui
