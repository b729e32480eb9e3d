#include <windows.h>
#include <shobjidl.h>

#include "app/windows_app_id.hpp"

namespace zyl::app {

void set_windows_app_id() {
  // Groups the window under its own taskbar entry; a failure is harmless.
  SetCurrentProcessExplicitAppUserModelID(L"Oltrana.MarothSeriesGUI");
}

}  // namespace zyl::app
