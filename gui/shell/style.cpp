#include "gui/shell/style.hpp"

namespace zyl::gui {

QFont helvetica(int points, bool bold) {
  QFont font("Helvetica");
  // Sizes are typographic points at the touch screen's 96 dpi, fixed in pixels
  // so the layout does not depend on the display's reported resolution.
  font.setPixelSize(points * 4 / 3);
  font.setBold(bold);
  return font;
}

}  // namespace zyl::gui
