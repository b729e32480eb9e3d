#pragma once

#include <QDialog>
#include <QLineEdit>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"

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
class TextKeyboard : public QDialog {
  Q_OBJECT
 public:
  TextKeyboard(Dialogs& dialogs, const QString& title, Observable<std::string>& text,
               std::function<void()> on_close, bool front_panel_opened);

  void type_key(const QString& value);
  void accept_text();
  void close_keyboard();

  void start_nav_at(int position);
  void move_nav(int delta);
  void move_nav_grid(const std::string& direction);
  void activate_nav();
  bool handle_physical_key(const std::string& key);

  QString text() const { return entry_->text(); }
  int cursor_position() const { return entry_->cursorPosition(); }
  bool shift() const { return shift_; }
  bool nav_active() const { return nav_active_; }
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
  void draw_highlight();
  void end_nav_later();
  bool handle_keyboard(QKeyEvent* event);

  Dialogs& dialogs_;
  WindowContext& window_;
  Observable<std::string>& target_;
  std::function<void()> on_close_;
  QLineEdit* entry_ = nullptr;
  std::vector<Key> keys_;
  std::optional<int> highlight_;
  bool nav_active_ = false;
  bool shift_ = false;
  bool closed_ = false;
};

}  // namespace zyl::gui
