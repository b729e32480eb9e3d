#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/flat_button.hpp"
#include "gui/dialogs/dialogs.hpp"

namespace zyl::gui {

// The modal numeric entry keypad: touch keys, front-panel keys and, when the
// pointer is shown, the computer keyboard. The result reaches the caller
// through the observable and on_apply, after the keypad has closed.
class NumericKeypad : public QDialog {
  Q_OBJECT
 public:
  NumericKeypad(Dialogs& dialogs, KeypadRequest request);

  // Entry editing, as the keys do it.
  void type_key(const QString& key);
  void select_unit(const QString& unit);
  void apply_with_unit(const QString& unit);
  void apply();
  void close_pad();

  // Navigation by front-panel keys and knob.
  void start_nav_at(int position);
  void move_nav_linear(int delta);
  void move_nav_grid(const std::string& direction);
  void activate_nav();
  bool handle_physical_key(const std::string& key);

  QString text() const { return entry_->text(); }
  int cursor_position() const { return entry_->cursorPosition(); }
  void set_text(const QString& text);
  QString unit() const { return unit_; }
  QString apply_label() const { return apply_label_; }
  QString title() const { return request_.title; }
  bool nav_active() const { return nav_active_; }
  // Label of the highlighted button, or empty for the entry field.
  QString highlighted_label() const;
  FlatButton* key_button(const QString& label) const;
  QLineEdit* entry() const { return entry_; }
  bool is_closed() const { return closed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  bool handle_keyboard(QKeyEvent* event);
  void end_nav_later();
  void draw_highlight();
  void draw_units();

  Dialogs& dialogs_;
  WindowContext& window_;
  KeypadRequest request_;
  QLineEdit* entry_ = nullptr;
  QString unit_ = "GHz";
  QString apply_label_;
  std::vector<FlatButton*> unit_buttons_;
  std::vector<FlatButton*> nav_buttons_;
  std::vector<QString> nav_labels_;
  std::vector<std::vector<int>> nav_rows_;
  std::optional<int> highlight_;
  bool nav_active_ = false;
  bool closed_ = false;
};

// Range text of the out-of-range message: "0.25 to 20", "1 Hz to 2 GHz".
std::string format_keypad_range(double minimum, double maximum, bool frequency_units);

}  // namespace zyl::gui
