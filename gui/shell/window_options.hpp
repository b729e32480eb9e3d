#pragma once

#include <string>

namespace zyl::gui {

// Options of the main window, fixed for its life.
struct WindowOptions {
  std::string server_host = "192.168.7.2";
  int server_port = 8765;
  bool show_device_page = false;
  bool hide_cursor = true;
  bool auto_connect = true;
  bool physical_keypad = false;
  std::string manual_trigger_label = "Manual Trigger";
};

// Only the two known names are accepted; anything else falls back.
inline std::string checked_manual_trigger_label(const std::string& label) {
  return (label == "Manual Trigger" || label == "Bus Trigger") ? label : std::string("Manual Trigger");
}

}  // namespace zyl::gui
