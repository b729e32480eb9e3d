#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gui/shell/unit_controller.hpp"

namespace zyl::gui {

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
};

// Connecting to a unit and keeping the connection: the two connect stages,
// "Refresh ZYL Connection", and following the adapter's link events (a lost
// link is shown at once; on the touch screen a server that greets again is
// read back in by itself). Event loop thread only; the instrument work runs as
// tasks, each on the adapter captured when its step started.
class ConnectionLifecycle {
 public:
  explicit ConnectionLifecycle(ConnectionHost& host) : host_(host) {}

  void connect_hardware_async();
  void connect_hardware_stage2(const DeviceIdentity& identity, int attempt = 1);
  void reconnect_hardware_from_gui(bool silent = false);
  // From the adapter's link callback, on the event loop.
  void handle_link_event(const std::shared_ptr<UnitController>& unit, LinkEvent event);
  // The fault rule found the link gone: wait for the server to greet again.
  void link_lost_noticed() { awaiting_return_ = true; }

 private:
  // The connect stages failed or the unit's limits cannot be trusted.
  void reject_connection(const std::shared_ptr<UnitController>& unit, const std::string& message);

  ConnectionHost& host_;
  // The link of a completed connection was lost and has not been read back.
  bool awaiting_return_ = false;
};

}  // namespace zyl::gui
