#pragma once

// The front-panel highlight over a keypad's buttons, without widgets: where
// it is, how the knob and the arrow keys move it, what Knob Push does. The
// numeric keypad, the text keyboard and the IPv4 keypad each hand it their
// buttons' places and draw what it decides.

#include <optional>
#include <vector>

#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

// Where a button sits. Rows are numbered from 0 without gaps; a row may hold
// fewer buttons than another.
struct GridCell {
  int row = 0;
  // The column an Up or Down move measures by (a wide key's centre column).
  int column = 0;
};

// Where the keypads move differently.
struct GridRules {
  // Past either end of the order the knob wraps round; otherwise it comes
  // back to the entry field.
  bool wrap_in_order = false;
  // Left and Right past a row's end go on in order to the next or previous
  // row; otherwise they stop at the row's ends.
  bool sideways_in_order = false;
  // Up and Down step through the order like the knob, and Left and Right
  // always move the entry's cursor: a keypad without grid moves.
  bool arrows_in_order = false;
  // Knob Push before navigation is in use only starts it on the first button.
  bool push_starts = false;
};

// What the navigator asks of its keypad.
class GridView {
 public:
  virtual ~GridView() = default;
  // Draws the highlight as the navigator now has it (a keypad that has
  // closed meanwhile draws nothing).
  virtual void draw_highlight() = 0;
  // Presses the button at the position; none: the entry field's own action.
  virtual void activate(std::optional<int> button) = 0;
  // Moves the entry's text cursor by one place.
  virtual void move_cursor(int delta) = 0;
};

// The highlight is either one button or the entry field (none). Navigation
// starts with the first front-panel key and ends with a touch.
class GridNavigator {
 public:
  explicit GridNavigator(GridView& view, GridRules rules = {}) : view_(view), rules_(rules) {}

  // The buttons' places in their order (creation order, row by row).
  void set_cells(std::vector<GridCell> cells) { cells_ = std::move(cells); }
  int size() const { return static_cast<int>(cells_.size()); }

  bool active() const { return active_; }
  std::optional<int> highlighted() const { return highlight_; }
  // Navigation is in use and no button has the highlight.
  bool entry_highlighted() const { return active_ && !highlight_; }

  // Highlights the button at the position (clamped).
  void start_at(int position);
  // The knob: +1 or -1 in order.
  void move_linear(int delta);
  // An arrow key (Up, Down, Left, Right) by the grid.
  void move_grid(PanelKey arrow);
  // Presses the highlighted button, or the entry field's action.
  void activate();
  // A touch: no highlight, navigation no longer in use.
  void end();

  // Knob turns, arrow keys and Knob Push; true when the key was one of them.
  bool handle_key(PanelKey key);

 private:
  void vertical(int step);
  void sideways(int step);

  GridView& view_;
  GridRules rules_;
  std::vector<GridCell> cells_;
  std::optional<int> highlight_;
  bool active_ = false;
};

}  // namespace zyl::gui
