#pragma once

#include <string>

#include "link/protocol_words.hpp"

namespace zyl::gui {

// Which window this is. The laptop's shows the full device connection page
// (discovery, connect, multi-session, updates), opens on it, shows the pointer
// and lets the keypad and the text keyboard take typed keys. The unit's own
// touch screen shows the unit page and no pointer.
enum class WindowRole { laptop, unit_screen };

// The pointer is hidden over the window and everything it opens.
inline bool hides_cursor(WindowRole role) { return role == WindowRole::unit_screen; }
// A computer keyboard may be at hand: the keypad and the text keyboard take
// typed keys.
inline bool takes_typed_keys(WindowRole role) { return role == WindowRole::laptop; }

// Options of the main window, fixed for its life.
struct WindowOptions {
  std::string server_host = link::DEFAULT_SERVER_HOST;
  int server_port = link::DEFAULT_SERVER_PORT;
  WindowRole role = WindowRole::unit_screen;
  bool auto_connect = true;
  bool physical_keypad = false;
  std::string manual_trigger_label = "Manual Trigger";
};

// Only the two known names are accepted; anything else falls back.
inline std::string checked_manual_trigger_label(const std::string& label) {
  return (label == "Manual Trigger" || label == "Bus Trigger") ? label : std::string("Manual Trigger");
}

}  // namespace zyl::gui
