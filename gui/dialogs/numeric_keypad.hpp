#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/grid_navigator.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

// The modal numeric entry keypad: touch keys, front-panel keys and, when the
// pointer is shown, the computer keyboard. The result reaches the caller
// through the observable and on_apply, after the keypad has closed.
class NumericKeypad : public QDialog, private GridView {
  Q_OBJECT
 public:
  NumericKeypad(Dialogs& dialogs, KeypadRequest request);

  // Entry editing, as the keys do it.
  void type_key(const QString& key);
  void select_unit(const QString& unit);
  void apply_with_unit(const QString& unit);
  void apply();
  void close_pad();

  // Front-panel keys: true when the keypad consumed the key.
  bool handle_physical_key(PanelKey key);
  const GridNavigator& navigator() const { return nav_; }

  QString text() const { return entry_->text(); }
  int cursor_position() const { return entry_->cursorPosition(); }
  void set_text(const QString& text);
  QString unit() const { return unit_; }
  QString apply_label() const { return apply_label_; }
  QString title() const { return request_.title; }
  bool nav_active() const { return nav_.active(); }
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
  void draw_units();
  // --- GridView
  void draw_highlight() override;
  void activate(std::optional<int> button) override;
  void move_cursor(int delta) override;

  Dialogs& dialogs_;
  WindowContext& window_;
  KeypadRequest request_;
  QLineEdit* entry_ = nullptr;
  QString unit_ = "GHz";
  QString apply_label_;
  std::vector<FlatButton*> unit_buttons_;
  std::vector<FlatButton*> nav_buttons_;
  std::vector<QString> nav_labels_;
  // Row 0 is the unit row on frequency keypads; each key row is a row.
  GridNavigator nav_{*this};
  bool closed_ = false;
};

// Range text of the out-of-range message: "0.25 to 20", "1 Hz to 2 GHz".
std::string format_keypad_range(double minimum, double maximum, bool frequency_units);

}  // namespace zyl::gui
