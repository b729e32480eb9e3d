/*
 * Keeps a highlight that is either an index into the cells or empty, which stands for the entry
 * field. handle_key() picks a move by the key, the rules and whether navigation is active; the
 * moves change the highlight and then have the view draw it. Cells must be in order row by row,
 * because linear steps, row ends and the last row are all read from that order.
 */
#include "gui/dialogs/grid_navigator.hpp"

#include <algorithm>
#include <cstdlib>

namespace zyl::gui {

void GridNavigator::start_at(int position) {
  active_ = true;
  if (cells_.empty()) {
    highlight_.reset();
  } else {
    highlight_ = std::clamp(position, 0, size() - 1);
  }
  view_.draw_highlight();
}

void GridNavigator::move_linear(int delta) {
  active_ = true;
  int count = size();
  if (count == 0) {
    highlight_.reset();
  } else if (!highlight_) {
    // From the entry field a forward step enters at the first button, a backward step at the last.
    highlight_ = delta > 0 ? 0 : count - 1;
  } else {
    int next = *highlight_ + delta;
    if (next >= 0 && next < count) {
      highlight_ = next;
    } else if (rules_.wrap_in_order) {
      // The remainder of a negative number is negative in C++, hence the added count: with 12
      // buttons, -1 becomes 11 and 12 becomes 0.
      highlight_ = (next % count + count) % count;
    } else {
      highlight_.reset();
    }
  }
  view_.draw_highlight();
}

void GridNavigator::move_grid(PanelKey arrow) {
  bool forward = arrow == PanelKey::right || arrow == PanelKey::down;
  bool across = arrow == PanelKey::left || arrow == PanelKey::right;
  // Other keys leave before active_ is set, so they do not start navigation.
  if (!across && arrow != PanelKey::up && arrow != PanelKey::down) return;
  active_ = true;
  if (cells_.empty()) {
    view_.draw_highlight();
    return;
  }
  if (!highlight_) {
    // From the entry field into the grid: at its start or at its end.
    highlight_ = forward ? 0 : size() - 1;
    view_.draw_highlight();
    return;
  }
  if (across && rules_.sideways_in_order) {
    // move_linear() draws the highlight itself, and wrap_in_order decides what happens past the
    // last button.
    move_linear(forward ? 1 : -1);
    return;
  }
  if (across) {
    sideways(forward ? 1 : -1);
  } else {
    vertical(forward ? 1 : -1);
  }
  view_.draw_highlight();
}

// Needs a highlight, as vertical() does; move_grid() has returned earlier when there is none.
void GridNavigator::sideways(int step) {
  // The neighbour in the same row; the row's ends hold.
  int here = *highlight_;
  int row = cells_[static_cast<std::size_t>(here)].row;
  int next = here + step;
  if (next >= 0 && next < size() && cells_[static_cast<std::size_t>(next)].row == row) highlight_ = next;
}

void GridNavigator::vertical(int step) {
  const GridCell& current = cells_[static_cast<std::size_t>(*highlight_)];
  int last_row = cells_.back().row;
  int row = current.row + step;
  if (row < 0) {
    highlight_.reset();  // above the top row is the entry field
    return;
  }
  if (row > last_row) {
    highlight_ = size() - 1;  // below the last row is the last button
    return;
  }
  // The button of that row whose column is nearest; the earlier on a tie.
  std::optional<int> best;
  int best_distance = 0;
  for (int i = 0; i < size(); ++i) {
    const GridCell& cell = cells_[static_cast<std::size_t>(i)];
    if (cell.row != row) continue;
    int distance = std::abs(cell.column - current.column);
    // The strict comparison keeps the earlier button: from column 3, columns 2 and 4 are both 1
    // away and 2 wins.
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  if (best) highlight_ = best;
}

void GridNavigator::activate() {
  view_.activate(highlight_);
  // Drawn after the press, so it shows the state the press left behind.
  view_.draw_highlight();
}

void GridNavigator::end() {
  active_ = false;
  highlight_.reset();
  view_.draw_highlight();
}

bool GridNavigator::handle_key(PanelKey key) {
  switch (key) {
    case PanelKey::knob_cw:
    case PanelKey::knob_ccw:
      move_linear(key == PanelKey::knob_cw ? 1 : -1);
      return true;
    case PanelKey::left:
    case PanelKey::right: {
      int delta = key == PanelKey::right ? 1 : -1;
      if (rules_.arrows_in_order) {
        view_.move_cursor(delta);
      } else if (!active_) {
        start_at(0);
      } else if (!highlight_) {
        // In the entry field, Left and Right move the text cursor; Up and Down lead back into the
        // grid.
        view_.move_cursor(delta);
      } else {
        move_grid(key);
      }
      return true;
    }
    case PanelKey::up:
    case PanelKey::down:
      if (rules_.arrows_in_order) {
        move_linear(key == PanelKey::down ? 1 : -1);
      } else if (!active_) {
        start_at(0);
      } else {
        move_grid(key);
      }
      return true;
    case PanelKey::knob_push:
      if (rules_.push_starts && !active_) {
        start_at(0);
      } else {
        activate();
      }
      return true;
    default:
      return false;
  }
}

}  // namespace zyl::gui
