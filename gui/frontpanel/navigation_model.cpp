/*
 * Holds the front-panel focus and decides where each key takes it. handle_global_key() is the
 * entry: it deals with the sweep lock first, then an open drop-down, then an entered list, and
 * otherwise moves or presses on the page. The focus is remembered as a label plus an index, and
 * moves fetch a fresh sequence from the host and find the label in it again, because controls come
 * and go. Most changes of focus end in apply_index(), which also leaves the list and the
 * drop-down. Work put off until idle carries a weak reference to alive_ and is dropped when the
 * navigator is gone.
 */
#include "gui/frontpanel/navigation_model.hpp"

#include <algorithm>
#include <cmath>

#include "gui/shell/page.hpp"

namespace zyl::gui {

namespace {

bool is_move_key(PanelKey key) {
  switch (key) {
    case PanelKey::up:
    case PanelKey::down:
    case PanelKey::left:
    case PanelKey::right:
    case PanelKey::knob_cw:
    case PanelKey::knob_ccw: return true;
    default: return false;
  }
}

bool is_press_key(PanelKey key) { return key == PanelKey::enter || key == PanelKey::knob_push; }
bool is_leave_key(PanelKey key) { return key == PanelKey::esc || key == PanelKey::back; }
bool is_sideways_key(PanelKey key) { return key == PanelKey::left || key == PanelKey::right; }

bool is_sideways(Arrow arrow) { return arrow == Arrow::left || arrow == Arrow::right; }

}  // namespace

std::optional<std::size_t> nav_index_for_label(const std::vector<NavEntry>& entries, const std::string& label) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].label == label) return i;
  }
  return std::nullopt;
}

FrontPanelNavigator::~FrontPanelNavigator() {
  *alive_ = false;
  if (dropdown_active_) host_.clear_dialog_handler();
}

std::string FrontPanelNavigator::current_label() const { return index_ ? label_ : std::string(); }

std::optional<std::size_t> FrontPanelNavigator::current_position(const std::vector<NavEntry>& entries) const {
  if (!index_ || entries.empty()) return std::nullopt;
  // The label wins over the index, so the focus follows its control when entries before it appear
  // or vanish.
  if (auto found = nav_index_for_label(entries, label_)) return found;
  // The focused control went away (disabled): the same place in the new order.
  return std::min(*index_, entries.size() - 1);
}

// Shows the state as it stands: a frame on the focused entry, or no frame inside a list, where the
// row highlight takes its place. Once the list is no longer active, the highlight is removed and
// the list let go.
void FrontPanelNavigator::draw() {
  const NavEntry* entry = index_ && *index_ < entries_.size() ? &entries_[*index_] : nullptr;
  bool inside_list = entry && entry->list && list_active_;
  if (!inside_list && active_list_) {
    active_list_->clear_row_highlight();
    active_list_.reset();
  }
  host_.draw_frame(inside_list ? nullptr : entry);
}

void FrontPanelNavigator::leave_dropdown() {
  if (dropdown_active_) host_.clear_dialog_handler();
  dropdown_active_ = false;
  dropdown_.reset();
  dropdown_options_ = 0;
}

void FrontPanelNavigator::leave_sub_states() {
  list_active_ = false;
  if (active_list_) {
    active_list_->clear_row_highlight();
    active_list_.reset();
  }
  leave_dropdown();
}

// Puts the focus on one entry and ends the list and drop-down states. An index past the end
// becomes the last entry; an empty sequence clears the focus.
void FrontPanelNavigator::apply_index(const std::vector<NavEntry>& entries, std::size_t index) {
  if (entries.empty()) {
    clear();
    return;
  }
  entries_ = entries;
  index_ = std::min(index, entries_.size() - 1);
  label_ = entries_[*index_].label;
  // Must come before draw(), which removes the row highlight only when it finds the list inactive.
  list_active_ = false;
  leave_dropdown();
  draw();
}

bool FrontPanelNavigator::apply_label(const std::vector<NavEntry>& entries, const std::string& label) {
  auto found = nav_index_for_label(entries, label);
  if (!found) return false;
  apply_index(entries, *found);
  return true;
}

void FrontPanelNavigator::clear() {
  host_.draw_frame(nullptr);
  index_.reset();
  entries_.clear();
  label_.clear();
  leave_sub_states();
}

void FrontPanelNavigator::clear_from_touch() {
  activation_in_progress_ = false;
  clear();
}

void FrontPanelNavigator::land(const PageNavigation& nav, std::size_t index, const std::string& previous_label) {
  const NavEntry& target = nav.entries[index];
  if (target.list) {
    list_exits_ = nav.list_exits;
    // Coming from one of these labels, the focus enters the list at its add row; from elsewhere it
    // starts at the top.
    bool from_below = std::find(nav.list_add_row_after.begin(), nav.list_add_row_after.end(), previous_label) !=
                      nav.list_add_row_after.end();
    enter_list_at(nav.entries, index, from_below ? ListPosition::add : ListPosition::top);
  } else {
    apply_index(nav.entries, index);
  }
}

void FrontPanelNavigator::move_linear(int delta) {
  PageNavigation nav = host_.navigation();
  if (nav.entries.empty()) {
    clear();
    return;
  }
  auto n = static_cast<long>(nav.entries.size());
  std::string previous = current_label();
  auto from = current_position(nav.entries);
  long target;
  if (!from) {
    // Without a focus, forward starts at the first entry and backward at the last.
    target = delta > 0 ? 0 : n - 1;
  } else {
    // Wraps at both ends. The extra + n is needed because % keeps the sign: with 5 entries, one
    // step back from 0 gives (-1 % 5 + 5) % 5 = 4.
    target = ((static_cast<long>(*from) + delta) % n + n) % n;
  }
  land(nav, static_cast<std::size_t>(target), previous);
}

void FrontPanelNavigator::move_to_target(const std::vector<NavEntry>& entries, std::size_t index,
                                         ListPosition list) {
  // With ListPosition::none a list is framed as a whole and its rows are not entered.
  if (list != ListPosition::none && entries[index].list) {
    enter_list_at(entries, index, list);
  } else {
    apply_index(entries, index);
  }
}

// Arrow keys follow the page's move tables in order and fall back to the geometry of grid_move().
void FrontPanelNavigator::move_grid(Arrow arrow) {
  PageNavigation nav = host_.navigation();
  if (nav.entries.empty()) {
    clear();
    return;
  }
  // With no focus yet, the first entry takes it and the move goes on from there, so the first
  // arrow key can already land on a neighbour.
  if (!index_) apply_index(nav.entries, 0);
  std::size_t from = *current_position(nav.entries);
  const NavEntry& current = nav.entries[from];
  if (is_sideways(arrow) && !nav.sideways_blocked_label.empty() && current.label == nav.sideways_blocked_label) {
    return;
  }
  list_exits_ = nav.list_exits;
  for (const auto& table : nav.tables) {
    auto row = table.moves.find(current.label);
    if (row == table.moves.end()) {
      // A label without a row in this table ends the search either way: with a grid move, or with
      // no move at all.
      if (table.unlisted_uses_grid) break;
      return;
    }
    const NavMove& move = row->second[static_cast<int>(arrow)];
    if (move.kind == NavMove::Kind::stay) return;
    if (move.kind == NavMove::Kind::grid) break;
    if (auto target = nav_index_for_label(nav.entries, move.label)) {
      move_to_target(nav.entries, *target, move.list);
      return;
    }
    // The target can be missing because its control is disabled. The next table then gets its turn
    // if this one allows it, and after the last table the grid decides.
    if (!table.missing_target_falls_through) return;
  }
  grid_move(nav.entries, from, arrow);
}

// Left and right wrap within the row by column. Up and down go to the next row number in use, also
// wrapping, and pick the entry with the nearest column.
void FrontPanelNavigator::grid_move(const std::vector<NavEntry>& entries, std::size_t from, Arrow arrow) {
  const NavEntry& current = entries[from];
  if (is_sideways(arrow)) {
    std::vector<std::size_t> row;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].row == current.row) row.push_back(i);
    }
    // The stable sort keeps entries of equal column in sequence order.
    std::stable_sort(row.begin(), row.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].column < entries[b].column; });
    auto at = static_cast<long>(std::find(row.begin(), row.end(), from) - row.begin());
    auto n = static_cast<long>(row.size());
    long step = arrow == Arrow::right ? 1 : -1;
    apply_index(entries, row[static_cast<std::size_t>(((at + step) % n + n) % n)]);
    return;
  }
  std::vector<int> rows;
  for (const auto& e : entries) rows.push_back(e.row);
  std::sort(rows.begin(), rows.end());
  // Only row numbers in use remain, so gaps are skipped: 0, 0, 1, 3 becomes 0, 1, 3, and down from
  // row 3 leads to row 0.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  auto at = static_cast<long>(std::find(rows.begin(), rows.end(), current.row) - rows.begin());
  auto n = static_cast<long>(rows.size());
  long step = arrow == Arrow::down ? 1 : -1;
  int next_row = rows[static_cast<std::size_t>(((at + step) % n + n) % n)];
  std::optional<std::size_t> best;
  double best_distance = 0.0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].row != next_row) continue;
    double distance = std::fabs(entries[i].column - current.column);
    // The strict comparison leaves a tie with the earlier entry: from column 1, with candidates at
    // 0 and 2, the one first in the sequence is taken.
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  // Always set here, since next_row was taken from these same entries.
  apply_index(entries, *best);
}

void FrontPanelNavigator::activate_current() {
  PageNavigation nav = host_.navigation();
  if (nav.entries.empty()) return;
  if (!index_) {
    // The first press only brings the focus to the first entry and activates nothing.
    move_linear(+1);
    return;
  }
  std::size_t at = *current_position(nav.entries);
  NavEntry entry = nav.entries[at];
  std::string label = entry.label;
  // Stays set until the loop is idle, so whatever the press opens can tell that the panel opened
  // it.
  activation_in_progress_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto finished = [this, alive] {
    if (!alive.expired()) activation_in_progress_ = false;
  };
  if (entry.list) {
    list_exits_ = nav.list_exits;
    // A press on a list goes straight to its add row.
    enter_list_at(nav.entries, at, ListPosition::add);
    host_.post_idle(finished);
    return;
  }
  try {
    if (entry.dropdown) {
      // Placed first, so that the drop-down's own focus is what remains.
      apply_index(nav.entries, at);
      open_dropdown(entry);
    } else if (entry.action) {
      entry.action();
    }
  } catch (...) {
    // Needed here as well, or an action that throws would leave the activation flag set.
    host_.post_idle(finished);
    throw;
  }
  host_.post_idle(finished);
  // Skipped while a drop-down is open: its key handler makes the host report a modal, and
  // restoring would go through apply_index() and end the drop-down at once.
  if (!host_.modal_open(false)) restore_to_label(label);
  host_.post_idle([this, alive, label] {
    if (alive.expired()) return;
    // Asked again once idle, this time counting list editors, because the action's effects may
    // show only then.
    if (!host_.modal_open(true)) restore_to_label(label);
  });
}

void FrontPanelNavigator::restore_to_label(const std::string& label) {
  PageNavigation nav = host_.navigation();
  if (nav.entries.empty()) {
    clear();
    return;
  }
  auto found = nav_index_for_label(nav.entries, label);
  // The other phase controls can drop out of the sequence, so a lost label beginning with "Phase"
  // falls back to the enable control. Any other lost label keeps its place by index.
  if (!found && label.rfind("Phase", 0) == 0) found = nav_index_for_label(nav.entries, "Phase enable");
  if (!found) found = std::min(index_.value_or(0), nav.entries.size() - 1);
  apply_index(nav.entries, *found);
}

// Draws the focus again without leaving the list, unlike apply_index(). An open drop-down keeps
// its own focus and is left alone.
void FrontPanelNavigator::redraw() {
  if (!index_ || dropdown_active_) return;
  if (list_active_ && active_list_) {
    host_.draw_frame(nullptr);
    if (auto row = active_list_->selected_row()) active_list_->select_row(*row);
    return;
  }
  PageNavigation nav = host_.navigation();
  auto at = current_position(nav.entries);
  if (!at) {
    clear();
    return;
  }
  entries_ = std::move(nav.entries);
  index_ = *at;
  label_ = entries_[*at].label;
  draw();
}

void FrontPanelNavigator::restore_to_label_if_no_modal(const std::string& label) {
  if (!host_.modal_open(true)) restore_to_label(label);
}

void FrontPanelNavigator::restore_after_modal(const std::string& label, bool opened_from_front_panel) {
  // A dialog opened by touch leaves no panel focus behind when it closes.
  if (!opened_from_front_panel) {
    clear();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  host_.post_idle([this, alive, label] {
    if (!alive.expired()) restore_to_label(label);
  });
}

void FrontPanelNavigator::page_shown(const std::string& name) {
  if (!index_) return;
  std::weak_ptr<bool> alive = alive_;
  host_.post_idle([this, alive, name] {
    // A touch may have cleared the focus between the post and this call, and it must not come
    // back.
    if (alive.expired() || !index_) return;
    PageNavigation nav = host_.navigation();
    if (!apply_label(nav.entries, name) && nav.entries.empty()) clear();
  });
}

// --- sweep list ------------------------------------------------------------------

void FrontPanelNavigator::enter_list_at(const std::vector<NavEntry>& entries, std::size_t index,
                                        ListPosition position) {
  // Resets the list state, so the list is marked active only afterwards; the second draw() then
  // swaps the frame for the row highlight.
  apply_index(entries, index);
  const NavEntry& entry = entries_[*index_];
  if (!entry.list) return;
  list_active_ = true;
  active_list_ = entry.list;
  draw();
  int rows = active_list_->row_count();
  if (rows <= 0) return;
  // The add row follows the values: with 3 values and 4 rows this gives min(3, 3) = 3, the last
  // row.
  int row = position == ListPosition::add ? std::min(active_list_->value_count(), rows - 1) : 0;
  select_list_row(row);
}

void FrontPanelNavigator::select_list_row(int row) {
  if (!active_list_) return;
  int rows = active_list_->row_count();
  if (rows <= 0) return;
  row = std::clamp(row, 0, rows - 1);
  active_list_->select_row(row);
  // The list may still be laying out its rows; once idle the row is shown again.
  std::weak_ptr<bool> alive = alive_;
  std::weak_ptr<NavList> list = active_list_;
  host_.post_idle([this, alive, list, row] {
    // By now the focus may have left the list, entered another one, or the row may have been
    // removed; each case is checked before selecting.
    if (alive.expired() || !list_active_) return;
    auto l = list.lock();
    if (l && l == active_list_ && row < l->row_count()) l->select_row(row);
  });
}

// Steps through the rows without wrapping. Past either end, or sideways, the focus leaves for the
// label the page names for that exit; up and the knob have separate exits at the top.
void FrontPanelNavigator::move_list(PanelKey key) {
  if (!active_list_) return;
  int rows = active_list_->row_count();
  if (rows <= 0) return;
  int current = active_list_->selected_row().value_or(0);
  if (is_sideways_key(key)) {
    exit_list_to(list_exits_.sideways);
  } else if (key == PanelKey::up) {
    if (current <= 0) {
      exit_list_to(list_exits_.up_from_top);
    } else {
      select_list_row(current - 1);
    }
  } else if (key == PanelKey::knob_ccw) {
    if (current <= 0) {
      exit_list_to(list_exits_.back_from_top);
    } else {
      select_list_row(current - 1);
    }
  } else if (key == PanelKey::down || key == PanelKey::knob_cw) {
    if (current >= rows - 1) {
      exit_list_to(list_exits_.past_bottom);
    } else {
      select_list_row(current + 1);
    }
  }
}

void FrontPanelNavigator::exit_list_to(const std::string& label) {
  list_active_ = false;
  PageNavigation nav = host_.navigation();
  // When the exit label is not in the sequence, the focus stays on the list, now framed as a
  // whole.
  if (!apply_label(nav.entries, label)) draw();
}

void FrontPanelNavigator::activate_list_item() {
  if (!active_list_) return;
  // This copy keeps the list alive while its callback runs, even if the callback makes the
  // navigator let go of it.
  auto list = active_list_;
  int row = list->selected_row().value_or(0);
  // What the row opens starts with its own focus.
  activation_in_progress_ = true;
  std::weak_ptr<bool> alive = alive_;
  host_.post_idle([this, alive] {
    if (!alive.expired()) activation_in_progress_ = false;
  });
  if (row >= list->value_count()) {
    list->add_value();
  } else {
    list->edit_value(row);
  }
}

// --- drop-down -------------------------------------------------------------------

void FrontPanelNavigator::open_dropdown(const NavEntry& entry) {
  if (!entry.dropdown) return;
  int options = entry.dropdown->open();
  // Nothing to choose from: no state is set and no handler registered, so keys keep their usual
  // meaning.
  if (options <= 0) return;
  dropdown_ = entry.dropdown;
  dropdown_label_ = entry.label;
  dropdown_options_ = options;
  dropdown_active_ = true;
  dropdown_index_ = 0;
  dropdown_->frame_option(0);
  std::weak_ptr<bool> alive = alive_;
  host_.set_dialog_handler([this, alive](PanelKey key) {
    // Returning false once the navigator is gone lets the key pass on instead of swallowing it.
    return !alive.expired() && handle_dropdown_key(key);
  });
}

void FrontPanelNavigator::move_dropdown(int delta) {
  if (!dropdown_active_ || dropdown_options_ <= 0) return;
  // Wraps in both directions: with 4 options, one step up from 0 gives (-1 % 4 + 4) % 4 = 3.
  dropdown_index_ = ((dropdown_index_ + delta) % dropdown_options_ + dropdown_options_) % dropdown_options_;
  dropdown_->frame_option(dropdown_index_);
}

void FrontPanelNavigator::choose_dropdown() {
  if (!dropdown_active_) return;
  auto dropdown = dropdown_;
  int values = dropdown->value_count();
  // Folds the option index onto the values when there are more options than values: with 4 values,
  // option 5 chooses value 1.
  int index = values > 0 ? dropdown_index_ % values : dropdown_index_;
  std::string label = dropdown_label_;
  // Drops dropdown_ and the key handler, which is why the drop-down, index and label are copied
  // first.
  leave_dropdown();
  dropdown->choose(index);
  std::weak_ptr<bool> alive = alive_;
  host_.post_idle([this, alive, label] {
    if (!alive.expired()) restore_to_label(label);
  });
}

// Leaves without choosing; the focus returns to the control that opened the drop-down.
void FrontPanelNavigator::close_dropdown() {
  auto dropdown = dropdown_;
  std::string label = dropdown_label_;
  leave_dropdown();
  if (dropdown) dropdown->close();
  host_.close_dropdowns();
  restore_to_label(label);
}

bool FrontPanelNavigator::handle_dropdown_key(PanelKey key) {
  if (!dropdown_active_ || dropdown_options_ <= 0) return false;
  if (key == PanelKey::down || key == PanelKey::knob_cw) {
    move_dropdown(+1);
  } else if (key == PanelKey::up || key == PanelKey::knob_ccw) {
    move_dropdown(-1);
  } else if (is_press_key(key)) {
    choose_dropdown();
  } else if (is_leave_key(key)) {
    close_dropdown();
  }
  // Keys without a meaning here, such as left, right and the digits, are swallowed too, so they
  // cannot act on the page behind the drop-down.
  return true;
}

// --- window-wide key map ---------------------------------------------------------

void FrontPanelNavigator::handle_global_key(PanelKey key) {
  // The manual trigger is exempt, as it must get through to a running sweep. Keys that neither
  // move nor press go on to the switch below, with list and drop-down already left.
  if (host_.sweep_controls_locked() && key != PanelKey::man_trigger) {
    // While a sweep runs the focus only toggles; there is little to reach.
    leave_sub_states();
    if (is_move_key(key)) {
      PageNavigation nav = host_.navigation();
      if (nav.entries.empty()) return;
      if (host_.page_name() == to_text(Page::sweep) && host_.sweeping() && host_.bus_trigger_available()) {
        if (is_sideways_key(key)) return;
        std::string target = current_label() == "Trigger" ? "Sweep on/off" : "Trigger";
        // If the wanted control is not in the sequence, the first entry takes the focus.
        apply_index(nav.entries, nav_index_for_label(nav.entries, target).value_or(0));
      } else {
        apply_index(nav.entries, 0);
      }
      return;
    }
    if (is_press_key(key)) {
      activate_current();
      return;
    }
  }
  if (dropdown_active_) {
    if (is_move_key(key) || is_press_key(key) || is_leave_key(key)) {
      // Left and right are ignored rather than passed on, so they cannot move the page focus under
      // an open drop-down.
      if (!is_sideways_key(key)) handle_dropdown_key(key);
      return;
    }
  }
  if (list_active_) {
    if (is_move_key(key)) {
      move_list(key);
      return;
    }
    if (is_press_key(key)) {
      activate_list_item();
      return;
    }
    // Leaving is done in two steps: the first press goes from the row back to the list as a whole,
    // the next one clears the focus.
    if (is_leave_key(key)) {
      list_active_ = false;
      draw();
      return;
    }
  }
  switch (key) {
    case PanelKey::knob_cw: move_linear(+1); break;
    case PanelKey::knob_ccw: move_linear(-1); break;
    case PanelKey::right: move_grid(Arrow::right); break;
    case PanelKey::left: move_grid(Arrow::left); break;
    case PanelKey::down: move_grid(Arrow::down); break;
    case PanelKey::up: move_grid(Arrow::up); break;
    case PanelKey::enter:
    case PanelKey::knob_push: activate_current(); break;
    case PanelKey::esc:
    case PanelKey::back:
      host_.close_dropdowns();
      clear();
      break;
    case PanelKey::man_trigger:
      if (host_.bus_trigger_available()) host_.send_bus_trigger();
      break;
    default: break;  // the digits and unit keys serve the entry dialogs
  }
}

}  // namespace zyl::gui
