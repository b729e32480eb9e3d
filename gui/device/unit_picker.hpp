#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gui/device/device_status.hpp"
#include "gui/device/unit_finder.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "link/discovery.hpp"

namespace zyl::gui {

class ConnectionLifecycle;
class WindowContext;
struct WindowState;

// The laptop's choice of a unit: the units found, the address fields, the
// unit drop-down, its Refresh (a search) and the Connect/Disconnect button,
// and the availability checks of the listed units. The Device page lays its
// widgets out and owns the status line it writes to. Event loop thread only.
class UnitPicker {
 public:
  struct Hooks {
    // The Device page's status line.
    std::function<void(const DeviceStatus&)> show_status;
    // The status line shows the window's text again.
    std::function<void()> redraw_status;
    // The whole Device page redraws.
    std::function<void()> refresh;
  };
  UnitPicker(WindowContext& window, const WindowState& state, const ConnectionLifecycle& lifecycle, Hooks hooks);

  UnitFinder& finder() { return finder_; }
  const UnitFinder& finder() const { return finder_; }

  // Laptop start-up: the first search after 350 ms, the availability checks
  // from 2500 ms on.
  void start_timers();
  // "Refresh": a search for units on the LAN and USB.
  void start_device_discovery();
  // An entry of the drop-down was chosen.
  void choose(const std::string& label);
  // The status line follows the chosen unit (the drop-down's text by default).
  void device_selection_changed(const std::optional<std::string>& label = std::nullopt);
  std::optional<nlohmann::ordered_json> selected_device() const;
  // A disconnect gives the selected unit a fresh control map.
  void release_selected_device();
  // The listed units are probed again every 2 s while not connected.
  void schedule_selected_device_availability_check();
  bool is_current_connected_device(const link::DiscoveredDevice& device) const;
  void refresh_device_connection_buttons();
  // The connected unit's record follows its identity and the details it
  // reported last.
  void refresh_connected_device_identity();
  void amend_connected_details(const nlohmann::ordered_json& details);

  Observable<std::string> server_host{""};
  Observable<std::string> server_port{""};
  FlatButton* device_connect_button = nullptr;
  FlatButton* device_search_button = nullptr;
  FlatButton* device_dropdown = nullptr;

 private:
  bool laptop() const;
  // A search ended: the buttons and the status line follow.
  void discovery_finished(const UnitFinder::Devices& found);

  WindowContext& window_;
  const WindowState& state_;
  const ConnectionLifecycle& lifecycle_;
  Hooks hooks_;
  // Last: its work stops before anything it reports to goes.
  UnitFinder finder_;
};

}  // namespace zyl::gui
