#include "gui/shell/display_text.hpp"

#include <QString>

#include "gui/shell/constants.hpp"

namespace zyl::gui {

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// Serial "12" with name "Lab" gives "ZYL-9220T S/N 12 (Lab)"; an empty name leaves the brackets
// out. Neither text is trimmed here.
std::string unit_text(const std::string& serial, const std::string& name) {
  std::string unit = std::string(DISPLAY_PRODUCT_NAME) + " S/N " + serial;
  return name.empty() ? unit : unit + " (" + name + ")";
}

}  // namespace zyl::gui
