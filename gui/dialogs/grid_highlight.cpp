/*
 * Draws the highlight of a keypad's buttons and entry field by restyling them. Each call restyles
 * every button given, so the previous highlight disappears without being remembered.
 */
#include "gui/dialogs/grid_highlight.hpp"

#include <QLineEdit>

#include "gui/shell/constants.hpp"
#include "gui/shell/flat_button.hpp"

namespace zyl::gui {

void draw_button_rings(const std::vector<FlatButton*>& buttons, std::optional<int> highlighted) {
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // With no highlight, or an index outside the list, no button is framed.
    bool framed = highlighted && *highlighted == static_cast<int>(i);
    buttons[i]->set_ring(framed ? 3 : 1, framed ? QString("black") : buttons[i]->colors().bg);
  }
}

void draw_entry_ring(QLineEdit* entry, bool highlighted) {
  entry->setStyleSheet(QString("QLineEdit { background: white; color: %1; border: %2px solid %3; }")
                           .arg(TEXT_COLOR)
                           .arg(highlighted ? 3 : 1)
                           .arg(highlighted ? "black" : BORDER_COLOR));
}

}  // namespace zyl::gui
