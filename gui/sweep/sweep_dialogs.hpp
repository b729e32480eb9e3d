#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/panel_key.hpp"
#include "gui/widgets/row_overlay.hpp"

namespace zyl::gui {

class SweepArea;
class WindowContext;

// Common frame of the sweep page's modal dialogs: its own front-panel key
// handler on top of the window's, a highlight over its items that the
// front panel's frame draws, and closing that forgets the handler and
// destroys the dialog.
class SweepDialog : public QDialog {
  Q_OBJECT
 public:
  // `from_panel`: a front-panel Enter opened it, so it starts with a focus of
  // its own and gives the focus back to the page when it closes.
  SweepDialog(SweepArea& area, WindowContext& window, const QString& name, const QString& title, QSize size,
              QPoint position, bool from_panel);
  void close_dialog();
  bool is_closed() const { return closed_; }
  bool opened_from_panel() const { return from_panel_; }

  // Front-panel keys: Esc and Back close; the others go to navigate(). Every
  // key is consumed while the dialog is open.
  bool handle_physical_key(PanelKey key);
  // Index of the highlighted item, none before the first key.
  std::optional<int> highlighted() const { return highlight_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  FlatButton* dialog_button(QWidget* parent, const QString& text, const char* bg, int points,
                            std::function<void()> command);
  QLabel* heading(const QString& text);

  struct NavItem {
    QWidget* widget;
    std::function<void()> action;
  };
  void set_nav_items(std::vector<NavItem> items, bool enter_first_highlights);
  const std::vector<NavItem>& nav_items() const { return nav_items_; }
  // Highlights the item (taken modulo the number of items).
  void highlight(int index);
  // The keys but Esc and Back. By default Up, Left, Knob CCW and Down, Right,
  // Knob CW move over the items, cycling; Enter and Knob Push act on the
  // highlighted item (the first when none was moved to, or with
  // `enter_first_highlights` only highlight it).
  virtual void navigate(PanelKey key);
  // Draws the highlight of the item: the front panel's frame on its widget.
  virtual void draw_highlight(int index);
  // After closing: where the page's focus goes.
  virtual void after_close() {}
  // Takes the window's grab and focus back and redraws the highlight (a
  // message or keyboard over it closed).
  void resume();

  SweepArea& area_;
  WindowContext& window_;

 private:
  bool closed_ = false;
  bool from_panel_;
  KeyHandlerId handler_ = 0;
  std::vector<NavItem> nav_items_;
  std::optional<int> highlight_;
  bool enter_first_highlights_ = false;
};

// "Edit list frequency": cancel, delete or edit one list entry.
class ListEntryEditor : public SweepDialog {
  Q_OBJECT
 public:
  ListEntryEditor(SweepArea& area, WindowContext& window, int index, bool from_panel);
  int index() const { return index_; }
  void edit();
  void delete_entry();

  FlatButton* cancel_button = nullptr;
  FlatButton* delete_button = nullptr;
  FlatButton* edit_button = nullptr;

 protected:
  // The front panel's list row goes to the entry edited, or after a delete
  // to the one that took its place.
  void after_close() override;

 private:
  int index_;
  int return_row_;
  bool editing_ = false;
};

// "Save sweep": a file name typed on the text keyboard, saved in the folder.
class SaveSweepDialog : public SweepDialog {
  Q_OBJECT
 public:
  SaveSweepDialog(SweepArea& area, WindowContext& window, bool from_panel);
  void edit_name();
  void save();
  void set_name(const std::string& name) { name_.set(name); }

  QLineEdit* name_entry = nullptr;
  FlatButton* cancel_button = nullptr;
  FlatButton* save_button = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void after_close() override;

 private:
  Observable<std::string> name_{""};
};

// "Load sweep": the saved files, loaded or deleted one at a time.
class LoadSweepDialog : public SweepDialog {
  Q_OBJECT
 public:
  LoadSweepDialog(SweepArea& area, WindowContext& window, bool from_panel);
  void select_file(const std::string& name);
  void load();
  void delete_selected();
  const std::vector<std::string>& files() const { return files_; }
  const std::optional<std::string>& selected_file() const { return selected_; }
  // The navigation position: the file rows, then Cancel, Delete and Load
  // (the first row before anything is highlighted).
  int position() const { return highlighted().value_or(0); }
  const RowOverlay& row_highlight() const { return row_highlight_; }

  QListWidget* file_list = nullptr;
  FlatButton* cancel_button = nullptr;
  FlatButton* delete_button = nullptr;
  FlatButton* load_button = nullptr;

 protected:
  // Up and Down walk the rows and one stop for the buttons, Left and Right
  // the buttons only, the knob everything.
  void navigate(PanelKey key) override;
  void draw_highlight(int index) override;
  void after_close() override;

 private:
  void paint_rows();
  void rebuild_nav();
  bool show_row_highlight(int index);
  int file_count() const { return static_cast<int>(files_.size()); }

  std::vector<std::string> files_;
  std::optional<std::string> selected_;
  RowOverlay row_highlight_{"saved_sweep_row_highlight"};
};

}  // namespace zyl::gui
