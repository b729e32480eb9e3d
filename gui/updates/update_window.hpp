#pragma once

#include <functional>

namespace zyl::gui {

class ConnectionLifecycle;
class UnitInfo;
class WindowContext;
struct WindowState;

// What the update areas use of the window beyond the areas' context.
struct UpdateWindow {
  WindowContext& context;
  // The status texts they write.
  WindowState& state;
  // The automatic reconnect while the unit reboots.
  ConnectionLifecycle& lifecycle;
  // Identity and the count of remote clients.
  UnitInfo& info;
  // Sets the window's software-update flag and redraws the locks.
  std::function<void(bool)> set_software_update_in_progress;
  // The page controls as a whole (the firmware flash locks them).
  std::function<void(bool)> set_controls_enabled;
};

}  // namespace zyl::gui
