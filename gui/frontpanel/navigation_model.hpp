#pragma once

// The front panel's navigation of the main window, without widgets: which
// controls can take the focus on a page and in which order, how the knob and
// the arrow keys move it, what Enter does, and the sweep list and drop-down
// sub-states. The window supplies the entries of the page shown and draws
// what this model decides; tests drive it with plain tables.

#include <any>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

enum class NavKind { button, page, listbox };

// A list whose rows the focus walks (the sweep list: values, then an add row).
class NavList {
 public:
  virtual ~NavList() = default;
  virtual int row_count() const = 0;
  virtual int value_count() const = 0;
  virtual std::optional<int> selected_row() const = 0;
  // Makes the row the only selected one, scrolls to it, draws its overlay.
  virtual void select_row(int row) = 0;
  virtual void clear_row_highlight() = 0;
  // Enter on the add row, and on a value row.
  virtual void add_value() = 0;
  virtual void edit_value(int row) = 0;
};

// A drop-down whose options the keys can walk (the trigger choice).
class NavDropdown {
 public:
  virtual ~NavDropdown() = default;
  // Opens the touch drop-down; the number of option buttons shown.
  virtual int open() = 0;
  virtual int value_count() const = 0;
  // Frames the option at index (or none with -1).
  virtual void frame_option(int index) = 0;
  // Takes the value at index: sets it, closes, runs the selection handler.
  virtual void choose(int index) = 0;
  virtual void close() = 0;
};

// One focusable control, built afresh for every key.
struct NavEntry {
  std::string label;
  NavKind kind = NavKind::button;
  int row = 0;
  double column = 0.0;
  std::string zone;
  // What Enter does (empty: nothing).
  std::function<void()> action;
  // The control that carries the focus frame; only the drawing side reads it.
  std::any control;
  // Set for a list whose rows the focus enters.
  std::shared_ptr<NavList> list;
  // Set when Enter opens a drop-down for the keys instead of the action.
  std::shared_ptr<NavDropdown> dropdown;
};

enum class Arrow { up = 0, down = 1, left = 2, right = 3 };
enum class ListPosition { none, top, add };

// One cell of a neighbour table.
struct NavMove {
  enum class Kind { grid, stay, target };
  Kind kind = Kind::grid;
  std::string label;
  ListPosition list = ListPosition::none;

  static NavMove grid() { return {}; }
  static NavMove stay() { return {Kind::stay, {}, ListPosition::none}; }
  static NavMove to(std::string label, ListPosition list = ListPosition::none) {
    return {Kind::target, std::move(label), list};
  }
};

// Explicit arrow moves of a page, by focused label: Up, Down, Left, Right.
struct NavTable {
  std::map<std::string, std::array<NavMove, 4>> moves;
  // A target that is not in the sequence: try the next table (true) or stay.
  bool missing_target_falls_through = false;
  // A focused label that the table does not list: grid rule (true) or stay.
  bool unlisted_uses_grid = true;
};

// Where the focus goes when it leaves a list by its edges.
struct ListExits {
  std::string sideways;
  std::string up_from_top;
  std::string back_from_top;  // knob counter-clockwise on the top row
  std::string past_bottom;
};

// The navigation of the page shown, for its current form.
struct PageNavigation {
  std::vector<NavEntry> entries;
  // Looked up in order before the grid rule.
  std::vector<NavTable> tables;
  // Left and Right do nothing while this label has the focus (empty: none).
  std::string sideways_blocked_label = "RF";
  // The knob enters a list at its add row when it comes from one of these.
  std::vector<std::string> list_add_row_after;
  ListExits list_exits;
};

// What the model needs of the window.
class NavigationHost {
 public:
  virtual ~NavigationHost() = default;
  virtual PageNavigation navigation() = 0;
  virtual std::string page_name() const = 0;
  // Draws the focus frame on the entry's control only (none: on nothing).
  virtual void draw_frame(const NavEntry* entry) = 0;
  virtual void post_idle(std::function<void()> fn) = 0;
  // A numeric keypad, text keyboard or dialog key handler is open (and, when
  // asked, a list editor).
  virtual bool modal_open(bool with_list_editor) const = 0;
  // The dialog key slot, which sees keys before everything else.
  virtual void set_dialog_handler(std::function<bool(PanelKey)> handler) = 0;
  virtual void clear_dialog_handler() = 0;
  // Closes any open touch drop-down.
  virtual void close_dropdowns() = 0;
  virtual bool sweep_controls_locked() const = 0;
  virtual bool sweeping() const = 0;
  virtual bool bus_trigger_available() const = 0;
  virtual void send_bus_trigger() = 0;
};

std::optional<std::size_t> nav_index_for_label(const std::vector<NavEntry>& entries, const std::string& label);

// The navigation state of one window. Event loop thread only.
class FrontPanelNavigator {
 public:
  explicit FrontPanelNavigator(NavigationHost& host) : host_(host) {}
  ~FrontPanelNavigator();
  FrontPanelNavigator(const FrontPanelNavigator&) = delete;
  FrontPanelNavigator& operator=(const FrontPanelNavigator&) = delete;

  bool focused() const { return index_.has_value(); }
  std::optional<std::size_t> index() const { return index_; }
  const std::vector<NavEntry>& entries() const { return entries_; }
  // Label of the entry placed last (empty without a focus).
  std::string current_label() const;
  bool list_active() const { return list_active_; }
  bool dropdown_active() const { return dropdown_active_; }
  int dropdown_index() const { return dropdown_index_; }
  bool activation_in_progress() const { return activation_in_progress_; }

  void apply_index(const std::vector<NavEntry>& entries, std::size_t index);
  bool apply_label(const std::vector<NavEntry>& entries, const std::string& label);
  void clear();
  // A pointer press anywhere.
  void clear_from_touch();

  void move_linear(int delta);
  void move_grid(Arrow arrow);
  void activate_current();

  void restore_to_label(const std::string& label);
  // Draws the focus again where the model has it (a dialog that borrowed the
  // frame has closed); the focus and the sub-states stay as they are.
  void redraw();
  void restore_to_label_if_no_modal(const std::string& label);
  // After a dialog closes: back on the label once idle when the front panel
  // opened it, else no focus.
  void restore_after_modal(const std::string& label, bool opened_from_front_panel);
  // The window showed a page: its page button takes the focus once idle.
  void page_shown(const std::string& name);

  // Sweep list sub-state.
  void enter_list_at(const std::vector<NavEntry>& entries, std::size_t index, ListPosition position);
  void select_list_row(int row);
  void move_list(PanelKey key);
  void exit_list_to(const std::string& label);
  void activate_list_item();
  // Drop-down sub-state.
  void open_dropdown(const NavEntry& entry);
  void move_dropdown(int delta);
  void choose_dropdown();
  void close_dropdown();
  // The drop-down's key handler: consumes every key while it is active.
  bool handle_dropdown_key(PanelKey key);

  // The window-wide key map.
  void handle_global_key(PanelKey key);

 private:
  std::optional<std::size_t> current_position(const std::vector<NavEntry>& entries) const;
  void draw();
  void leave_sub_states();
  void leave_dropdown();
  void land(const PageNavigation& nav, std::size_t index, const std::string& previous_label);
  void grid_move(const std::vector<NavEntry>& entries, std::size_t from, Arrow arrow);
  void move_to_target(const std::vector<NavEntry>& entries, std::size_t index, ListPosition list);

  NavigationHost& host_;
  std::optional<std::size_t> index_;
  std::vector<NavEntry> entries_;
  std::string label_;
  bool list_active_ = false;
  std::shared_ptr<NavList> active_list_;
  ListExits list_exits_;
  bool dropdown_active_ = false;
  int dropdown_index_ = 0;
  int dropdown_options_ = 0;
  std::shared_ptr<NavDropdown> dropdown_;
  std::string dropdown_label_;
  bool activation_in_progress_ = false;
  // Work posted for later checks this, so a destroyed model is never touched.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zyl::gui
