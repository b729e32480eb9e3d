#pragma once
// The laptop window's settings, shared by its launcher and the installed
// package's check so both run the same window.
#include "gui/shell/window_options.hpp"

namespace zyl::app {

inline gui::WindowOptions laptop_window_options() {
  gui::WindowOptions options;
  options.server_host = "192.168.7.2";
  options.server_port = 8765;
  options.role = gui::WindowRole::laptop;
  options.auto_connect = false;
  options.physical_keypad = false;
  options.manual_trigger_label = "Bus Trigger";
  return options;
}

}  // namespace zyl::app
