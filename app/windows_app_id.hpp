#pragma once

namespace zyl::app {

// On Windows, sets the process's explicit application user model ID
// ("Oltrana.MarothSeriesGUI") so the window groups under the installer's
// shortcut; elsewhere it does nothing. A failure is ignored.
void set_windows_app_id();

}  // namespace zyl::app
