#pragma once

#include <QDialog>
#include <QPointer>
#include <QPoint>
#include <QSize>
#include <QString>
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/shell/observable.hpp"
#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

class MessageDialog;
class NumericKeypad;
class TextKeyboard;
class WindowContext;

// How the keypad's applied value meets the request's range.
enum class KeypadValue {
  ranged,   // outside the range is refused with a message (frequencies: clamped)
  clamped,  // clamped into the range
  degrees,  // reduced into [0, 360)
};

// What a page asks of the numeric keypad.
// What a keypad enters. The keypad's rules go by it (the apply key's label,
// which keys apply), never by the title shown.
enum class KeypadQuantity {
  other,
  frequency,
  frequency_step,
  power,
  power_step,
  power_correction,
  phase,
  phase_step,
  dwell,
};

struct KeypadRequest {
  // Written, rounded to `decimals`, when update_variable_on_apply is set.
  Observable<double>* variable = nullptr;
  QString title;
  KeypadQuantity quantity = KeypadQuantity::other;
  double minimum = 0.0;
  double maximum = 0.0;
  int decimals = 0;
  bool frequency_units = false;
  KeypadValue value = KeypadValue::ranged;
  // Called with the exact value after the keypad has closed.
  std::function<void(double)> on_apply;
  bool update_variable_on_apply = true;
};

// Front-panel key handler of a dialog: true when it consumed the key (the key
// then goes no further).
using KeyHandler = std::function<bool(PanelKey)>;

// Where a dialog registers its key handler; keys are offered in this order.
enum class KeySlot { dialog, keypad, text_keyboard };

// The common frame of the window's modal dialogs: name, title, application
// modality, the bar palette, the window's pointer rule, fixed size and place.
void setup_modal_dialog(QDialog& dialog, const WindowContext& window, const QString& name, const QString& title,
                        QSize size, QPoint position);

// The one home of the window's shared dialogs: message boxes (several may be
// open, the newest on top), one numeric keypad and one text keyboard, and the
// front-panel key routing to whichever of them has registered a handler.
// Event loop thread only.
class Dialogs {
 public:
  explicit Dialogs(WindowContext& window) : window_(window) {}
  ~Dialogs();
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  WindowContext& window() const { return window_; }

  MessageDialog* show_message(const QString& title, const QString& message, std::function<void()> on_close = {});
  // Open message boxes, oldest first.
  std::vector<MessageDialog*> open_messages() const;

  // Only one keypad (and one keyboard) at a time: a new one replaces the old.
  NumericKeypad* open_keypad(KeypadRequest request);
  NumericKeypad* keypad() const;
  TextKeyboard* open_text_keyboard(const QString& title, Observable<std::string>& text,
                                   std::function<void()> on_close = {}, bool front_panel_opened = false);
  TextKeyboard* text_keyboard() const;

  void set_key_handler(KeySlot slot, KeyHandler handler);
  bool has_key_handler(KeySlot slot) const { return static_cast<bool>(handlers_[static_cast<size_t>(slot)]); }
  // Offers a front-panel key to the registered handlers in slot order; true
  // when one consumed it.
  bool dispatch_key(PanelKey key);
  // The same for a key by its name; a name the front panel does not have
  // is not consumed.
  bool dispatch_key(std::string_view name);

  void close_all();

  // Called by the dialogs as they close.
  void forget_message(MessageDialog* box);
  void forget_keypad(NumericKeypad* pad);
  void forget_text_keyboard(TextKeyboard* keyboard);

 private:
  WindowContext& window_;
  std::vector<QPointer<MessageDialog>> messages_;
  QPointer<QDialog> keypad_;
  QPointer<QDialog> text_keyboard_;
  std::array<KeyHandler, 3> handlers_;
};

}  // namespace zyl::gui
