#pragma once

#include <optional>
#include <vector>

class QLineEdit;

namespace zyl::gui {

class FlatButton;

// The keypads' highlight: a 3 px black ring on the highlighted button, a
// 1 px ring in its own colour on every other.
void draw_button_rings(const std::vector<FlatButton*>& buttons, std::optional<int> highlighted);
// The entry field's ring: 3 px black while it has the highlight, else 1 px
// in the border colour.
void draw_entry_ring(QLineEdit* entry, bool highlighted);

}  // namespace zyl::gui
