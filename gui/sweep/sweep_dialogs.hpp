#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

class SweepArea;
class WindowContext;

// Common frame of the sweep page's modal dialogs: closing forgets the key
// handler and destroys the dialog.
class SweepDialog : public QDialog {
  Q_OBJECT
 public:
  SweepDialog(SweepArea& area, WindowContext& window, const QString& name, const QString& title, QSize size,
              QPoint position);
  void close_dialog();
  bool is_closed() const { return closed_; }

  // Front-panel keys: Esc and Back close; Up, Left, Knob CCW and Down,
  // Right, Knob CW move the highlight over the dialog's items, cycling;
  // Enter and Knob Push act on the highlighted item. Every key is consumed,
  // except while a keypad or keyboard of its own is open.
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
  void highlight(int index);

  SweepArea& area_;
  WindowContext& window_;

 private:
  bool closed_ = false;
  std::vector<NavItem> nav_items_;
  std::optional<int> highlight_;
  // Enter with nothing highlighted only highlights the first item.
  bool enter_first_highlights_ = false;
};

// "Edit list frequency": cancel, delete or edit one list entry.
class ListEntryEditor : public SweepDialog {
  Q_OBJECT
 public:
  ListEntryEditor(SweepArea& area, WindowContext& window, int index);
  int index() const { return index_; }
  void edit();
  void delete_entry();

  FlatButton* cancel_button = nullptr;
  FlatButton* delete_button = nullptr;
  FlatButton* edit_button = nullptr;

 private:
  int index_;
};

// "Save sweep": a file name typed on the text keyboard, saved in the folder.
class SaveSweepDialog : public SweepDialog {
  Q_OBJECT
 public:
  SaveSweepDialog(SweepArea& area, WindowContext& window);
  void edit_name();
  void save();
  void set_name(const std::string& name) { name_.set(name); }

  QLineEdit* name_entry = nullptr;
  FlatButton* cancel_button = nullptr;
  FlatButton* save_button = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  Observable<std::string> name_{""};
};

// "Load sweep": the saved files, loaded or deleted one at a time.
class LoadSweepDialog : public SweepDialog {
  Q_OBJECT
 public:
  LoadSweepDialog(SweepArea& area, WindowContext& window);
  void select_file(const std::string& name);
  void load();
  void delete_selected();
  const std::vector<std::string>& files() const { return files_; }
  const std::optional<std::string>& selected_file() const { return selected_; }

  QListWidget* file_list = nullptr;
  FlatButton* cancel_button = nullptr;
  FlatButton* delete_button = nullptr;
  FlatButton* load_button = nullptr;

 private:
  void paint_rows();
  void rebuild_nav();

  std::vector<std::string> files_;
  std::optional<std::string> selected_;
};

}  // namespace zyl::gui
