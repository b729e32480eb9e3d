#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/grid_navigator.hpp"
#include "gui/network/network_config.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

class NetworkArea;
class WindowContext;

// The small keypad for one IPv4 field: touch, front-panel keys and the
// computer keyboard. `on_close` gets the trimmed text on OK, nothing on
// Cancel, once the event loop is idle.
class Ipv4Keypad : public QDialog, private GridView {
  Q_OBJECT
 public:
  Ipv4Keypad(WindowContext& window, QWidget* over, const QString& title, const std::string& text,
             std::function<void(std::optional<std::string>)> on_close);

  void type_key(const std::string& key);
  void ok();
  void cancel();
  bool handle_physical_key(PanelKey key);

  std::string text() const { return edit_.text; }
  int cursor() const { return edit_.cursor; }
  std::optional<int> focus_index() const { return nav_.highlighted(); }
  // Labels in focus order: the grid in reading order, OK last.
  static const std::vector<std::string>& button_labels();
  FlatButton* button(const std::string& label) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override { cancel(); }

 private:
  // A computer-keyboard key, wherever the keyboard focus is in the keypad;
  // true when the keypad took it.
  bool take_typed_key(QKeyEvent* event);
  void press(const std::string& label);
  void finish(std::optional<std::string> result);
  void draw();
  // --- GridView
  void draw_highlight() override;
  void activate(std::optional<int> button) override;
  void move_cursor(int delta) override;

  WindowContext& window_;
  Ipv4Edit edit_;
  QLineEdit* entry_ = nullptr;
  std::vector<FlatButton*> buttons_;
  // The focus walks the buttons in reading order, wrapping round; the arrows
  // step the same way (Up, Down) or move the cursor (Left, Right).
  GridNavigator nav_{*this, GridRules{.wrap_in_order = true, .arrows_in_order = true}};
  std::function<void(std::optional<std::string>)> on_close_;
  bool closed_ = false;
  // Set while the keypad writes its own entry (its cursor is the keypad's).
  bool drawing_ = false;
  KeyHandlerId handler_ = 0;
};

// The IP configuration dialog: current state from the helper, DHCP or a
// static address, applied through the helper on worker threads.
class IpConfigDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int RELOAD_AFTER_APPLY_MS = 1800;
  static inline const std::array<const char*, 3> FIELD_CAPTIONS = {"IP Address", "Subnet Mask",
                                                                   "Gateway (optional)"};

  IpConfigDialog(WindowContext& window, NetworkArea& area, bool from_front_panel);
  ~IpConfigDialog() override;

  void open_and_load();
  void load_status();
  void show_status(const NetworkStatus& status, bool keep_details);
  void set_mode(const std::string& mode);
  void apply();
  void open_field(int field);
  void close_dialog();
  bool handle_physical_key(PanelKey key);

  std::string mode() const { return mode_; }
  std::string field(int index) const { return fields_[static_cast<std::size_t>(index)]; }
  void set_field(int index, const std::string& text) { fields_[static_cast<std::size_t>(index)] = text; draw(); }
  bool busy() const { return busy_; }
  QString summary() const { return summary_->text(); }
  QString details() const { return details_->text(); }
  QString details_color() const { return details_color_; }
  bool opened_from_front_panel() const { return from_front_panel_; }
  std::optional<int> focus_index() const { return focus_; }
  Ipv4Keypad* keypad() const { return keypad_.data(); }
  // In focus order: Dynamic, Static, the three fields, Cancel, Apply.
  std::vector<FlatButton*> focus_buttons() const;
  FlatButton* dynamic_button() const { return dynamic_; }
  FlatButton* static_button() const { return static_; }
  FlatButton* field_button(int index) const { return field_buttons_[static_cast<std::size_t>(index)]; }
  FlatButton* apply_button() const { return apply_; }
  FlatButton* cancel_button() const { return cancel_; }

 protected:
  void reject() override { close_dialog(); }

 private:
  void set_details(const QString& text, const char* color);
  void draw();
  void move_focus(int delta);
  void focus_on(std::optional<int> index);

  WindowContext& window_;
  NetworkArea& area_;
  bool from_front_panel_;
  std::string mode_ = "dynamic";
  std::array<std::string, 3> fields_ = {"", "255.255.255.0", ""};
  bool busy_ = false;
  bool closed_ = false;
  QLabel* summary_ = nullptr;
  QLabel* details_ = nullptr;
  QString details_color_;
  FlatButton* dynamic_ = nullptr;
  FlatButton* static_ = nullptr;
  std::array<FlatButton*, 3> field_buttons_{};
  FlatButton* cancel_ = nullptr;
  FlatButton* apply_ = nullptr;
  std::optional<int> focus_;
  QPointer<Ipv4Keypad> keypad_;
  KeyHandlerId handler_ = 0;
};

}  // namespace zyl::gui
