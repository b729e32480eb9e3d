#pragma once

#include <string>

#include "gui/shell/observable.hpp"

namespace zyl::gui {

// The few facts that are truly window-wide. The window and its connection
// lifecycle write them; areas read them.
struct WindowState {
  // A connection has been completed and not lost.
  bool connected = false;
  // A sweep start or stop is under way.
  bool sweep_transition_pending = false;
  // A software update is being installed.
  bool software_update_in_progress = false;
  // False from the start of a connect until a connect or refresh completes.
  bool shared_gui_ready = false;
  long long last_seen_shared_gui_revision = -1;
  // The window's latest status message; no widget shows it.
  Observable<std::string> connection_status{"Disconnected"};
  // The status line of the laptop's Device page.
  std::string device_status_text = "Not connected";
};

}  // namespace zyl::gui
