#pragma once

#include <QFont>
#include <QString>

#include "gui/shell/constants.hpp"

namespace zyl::gui {

// Helvetica at a size in typographic points of the 96 dpi touch screen.
QFont helvetica(int points, bool bold = false);

// Options of the program's standard button.
struct ButtonSpec {
  QString bg = CONTROL_BG;
  QString fg = TEXT_COLOR;
  int font_size = 12;
  bool bold = true;
  bool allow_during_active_sweep = false;
  bool bypass_lock = false;
  // Works while a software update runs (connecting, refreshing the link).
  bool allowed_during_software_update = false;
  // Stays usable whatever the connection, sweep or update state.
  bool always_enabled = false;
};

}  // namespace zyl::gui
