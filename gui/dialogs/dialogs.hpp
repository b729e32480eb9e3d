#pragma once

#include <QDialog>
#include <QPointer>
#include <QPoint>
#include <QSize>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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
// Names one registered handler, so that only its owner removes it.
using KeyHandlerId = std::uint64_t;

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

  // Dialogs stack up: the newest handler sees the keys first, and when it
  // is removed the one below has them again (`resumed` runs once idle, if it
  // is still on top then, to redraw its own highlight). When the last one
  // goes, `keys_back_to_page` runs once idle.
  // `owner`: the dialog the handler belongs to; should it be destroyed
  // without removing the handler, the handler goes with it.
  KeyHandlerId push_key_handler(QObject* owner, KeyHandler handler, std::function<void()> resumed = {});
  // Removes that handler only; one already gone is no error.
  void remove_key_handler(KeyHandlerId id);
  bool has_key_handler() const;
  std::function<void()> keys_back_to_page;
  // Offers a front-panel key to the handlers, newest first; true when one
  // consumed it.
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
  QPointer<QDialog> keypad_;
  QPointer<QDialog> text_keyboard_;
  struct Registered {
    KeyHandlerId id;
    QPointer<QObject> owner;
    KeyHandler handler;
    std::function<void()> resumed;
  };
  // Drops the handlers whose owner is gone.
  void drop_orphans();
  std::vector<Registered> handlers_;
  KeyHandlerId next_id_ = 1;
  KeyHandlerId keypad_handler_ = 0;
  KeyHandlerId keyboard_handler_ = 0;
  std::vector<std::pair<QPointer<MessageDialog>, KeyHandlerId>> messages_;
};

}  // namespace zyl::gui
