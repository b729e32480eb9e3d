/*
 * Greys the text of a busy button and puts its own colours back later, from a copy kept under the
 * widget's address.
 */
#include "gui/shell/command_feedback.hpp"

#include "gui/shell/constants.hpp"
#include "gui/shell/flat_button.hpp"

namespace zyl::gui {

void CommandFeedback::begin(QWidget* widget) {
  auto* b = qobject_cast<FlatButton*>(widget);
  // A second begin() on a busy button must not save again: it would store the grey as the button's
  // own colours.
  if (!b || widgets_.count(b)) return;
  const auto& c = b->colors();
  widgets_[b] = {b, c.fg, c.active_fg, c.disabled_fg};
  b->set_text_colors(DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR, DISABLED_TEXT_COLOR);
}

void CommandFeedback::restore(const Saved& saved) {
  if (saved.widget) saved.widget->set_text_colors(saved.fg, saved.active_fg, saved.disabled_fg);
}

void CommandFeedback::clear(QWidget* widget) {
  auto it = widgets_.find(widget);
  if (it == widgets_.end()) return;
  restore(it->second);
  widgets_.erase(it);
}

void CommandFeedback::clear_all_except(QWidget* keep) {
  for (auto it = widgets_.begin(); it != widgets_.end();) {
    // The map key is a bare address; the QPointer beside it turns null when the button is
    // destroyed, and such an entry is dropped even if it matches keep.
    if (keep && it->first == keep && it->second.widget) {
      ++it;
      continue;
    }
    restore(it->second);
    it = widgets_.erase(it);
  }
}

bool CommandFeedback::busy(QWidget* widget) const {
  auto it = widgets_.find(widget);
  return it != widgets_.end() && it->second.widget;
}

}  // namespace zyl::gui
