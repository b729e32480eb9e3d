#pragma once

#include <string>

#include "gui/shell/connection_state.hpp"
#include "gui/shell/observable.hpp"

namespace zyl::gui {

// The few facts that are truly window-wide. The window and its connection
// lifecycle write them; areas read them.
struct WindowState {
 private:
  ConnectionState link_;

 public:
  // The connection to the unit, moved on only by advance().
  const ConnectionState& link() const { return link_; }
  // Applies a connection event; false when it means nothing in the phase.
  bool advance(ConnectionEvent event) {
    bool changed = link_.apply(event);
    connected = link_.connected();
    shared_gui_ready = link_.shared_gui_ready();
    return changed;
  }
  // Read-only mirrors of link(), kept by advance(): a unit is connected and
  // its identity known; a connect or refresh completed since the last
  // connect started (the shared state waits for it).
  bool connected = false;
  bool shared_gui_ready = false;
  // A sweep start or stop is under way.
  bool sweep_transition_pending = false;
  // A software update is being installed.
  bool software_update_in_progress = false;
  long long last_seen_shared_gui_revision = -1;
  // The window's latest status message; no widget shows it.
  Observable<std::string> connection_status{"Disconnected"};
  // The status line of the laptop's Device page.
  std::string device_status_text = "Not connected";
};

}  // namespace zyl::gui
