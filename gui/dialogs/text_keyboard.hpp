#pragma once

#include <QDialog>
#include <QLineEdit>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/dialogs/grid_navigator.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

class Dialogs;
class WindowContext;

// True for exactly one character that may stand in a file name on common
// systems: code 32 or above and none of < > : " / \ | ? *.
bool allowed_filename_char(const QString& text);
// The text without the characters that may not stand in a file name.
QString filename_chars_only(const QString& text);

// The modal on-screen text keyboard. Accepting writes the observable; both
// ways of closing run on_close once the event loop is idle.
class TextKeyboard : public QDialog, private GridView {
  Q_OBJECT
 public:
  TextKeyboard(Dialogs& dialogs, const QString& title, Observable<std::string>& text,
               std::function<void()> on_close, bool front_panel_opened);

  void type_key(const QString& value);
  void accept_text();
  void close_keyboard();

  // Front-panel keys: true when the keyboard consumed the key.
  bool handle_physical_key(PanelKey key);
  const GridNavigator& navigator() const { return nav_; }

  QString text() const { return entry_->text(); }
  int cursor_position() const { return entry_->cursorPosition(); }
  bool shift() const { return shift_; }
  bool nav_active() const { return nav_.active(); }
  // Key value of the highlighted key, or empty for the entry field.
  QString highlighted_key() const;
  FlatButton* key_button(const QString& value) const;
  QLineEdit* entry() const { return entry_; }
  bool is_closed() const { return closed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  struct Key {
    QString value;
    int row;
    int first_column;
    int span;
    FlatButton* button;
    int centre() const { return first_column + (span - 1) / 2; }
  };

  void insert_text(const QString& value);
  void relabel();
  void end_nav_later();
  bool handle_keyboard(QKeyEvent* event);
  // --- GridView
  void draw_highlight() override;
  void activate(std::optional<int> button) override;
  void move_cursor(int delta) override;

  Dialogs& dialogs_;
  WindowContext& window_;
  Observable<std::string>& target_;
  std::function<void()> on_close_;
  QLineEdit* entry_ = nullptr;
  std::vector<Key> keys_;
  std::vector<FlatButton*> buttons_;
  // Right and Left run on in creation order from row to row; a wide key
  // counts at its centre column for Up and Down.
  GridNavigator nav_{*this, GridRules{.sideways_in_order = true, .push_starts = true}};
  bool shift_ = false;
  bool closed_ = false;
};

}  // namespace zyl::gui
