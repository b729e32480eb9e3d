#include "gui/shell/style.hpp"

#include <QStringList>

namespace zyl::gui {

QFont helvetica(int points, bool bold) {
  QFont font("Helvetica");
  // Where Helvetica itself is missing (Windows has none), a sans serif of the
  // same metrics stands in: Nimbus Sans on Linux, Arial on Windows, then
  // Liberation Sans; the style hint covers a system with none of them.
  font.setFamilies({"Helvetica", "Nimbus Sans", "Arial", "Liberation Sans"});
  font.setStyleHint(QFont::SansSerif);
  // Sizes are typographic points at the touch screen's 96 dpi, fixed in pixels
  // so the layout does not depend on the display's reported resolution.
  font.setPixelSize(points * 4 / 3);
  font.setBold(bold);
  return font;
}

}  // namespace zyl::gui
