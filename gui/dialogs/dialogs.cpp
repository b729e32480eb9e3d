#include "gui/dialogs/dialogs.hpp"

#include <QPalette>
#include <QTimer>

#include "gui/dialogs/message_dialog.hpp"
#include "gui/dialogs/numeric_keypad.hpp"
#include "gui/dialogs/text_keyboard.hpp"
#include "gui/shell/gui_log.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

void setup_modal_dialog(QDialog& dialog, const WindowContext& window, const QString& name, const QString& title,
                        QSize size, QPoint position) {
  dialog.setObjectName(name);
  dialog.setWindowTitle(title);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setAutoFillBackground(true);
  QPalette pal = dialog.palette();
  pal.setColor(QPalette::Window, QColor(BAR_BG));
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  dialog.setPalette(pal);
  window.apply_cursor(&dialog);
  dialog.setFixedSize(size);
  dialog.move(position);
}

Dialogs::~Dialogs() {
  for (auto& box : messages_) {
    if (box) delete box.data();
  }
  if (keypad_) delete keypad_.data();
  if (text_keyboard_) delete text_keyboard_.data();
}

MessageDialog* Dialogs::show_message(const QString& title, const QString& message, std::function<void()> on_close) {
  auto* box = new MessageDialog(*this, title, message, std::move(on_close));
  messages_.emplace_back(box);
  set_key_handler(KeySlot::dialog, [box = QPointer<MessageDialog>(box)](PanelKey key) {
    return box ? box->handle_physical_key(key) : false;
  });
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

std::vector<MessageDialog*> Dialogs::open_messages() const {
  std::vector<MessageDialog*> result;
  for (auto& box : messages_) {
    if (box) result.push_back(box.data());
  }
  return result;
}

void Dialogs::forget_message(MessageDialog* box) {
  std::erase_if(messages_, [box](const QPointer<MessageDialog>& b) { return !b || b.data() == box; });
  // The box below, if any, gets the front-panel keys back.
  if (messages_.empty()) {
    set_key_handler(KeySlot::dialog, nullptr);
  } else {
    set_key_handler(KeySlot::dialog, [top = messages_.back()](PanelKey key) {
      return top ? top->handle_physical_key(key) : false;
    });
  }
}

NumericKeypad* Dialogs::open_keypad(KeypadRequest request) {
  if (keypad()) keypad()->close_pad();
  auto* pad = new NumericKeypad(*this, std::move(request));
  keypad_ = pad;
  set_key_handler(KeySlot::keypad, [pad = QPointer<NumericKeypad>(pad)](PanelKey key) {
    return pad ? pad->handle_physical_key(key) : false;
  });
  pad->show();
  pad->raise();
  pad->activateWindow();
  // Activation selects the whole entry; the cursor at the end is what shows.
  QTimer::singleShot(0, pad, [pad] { pad->entry()->deselect(); });
  return pad;
}

NumericKeypad* Dialogs::keypad() const { return static_cast<NumericKeypad*>(keypad_.data()); }

void Dialogs::forget_keypad(NumericKeypad* pad) {
  if (keypad_ != pad) return;
  keypad_ = nullptr;
  set_key_handler(KeySlot::keypad, nullptr);
}

TextKeyboard* Dialogs::open_text_keyboard(const QString& title, Observable<std::string>& text,
                                          std::function<void()> on_close, bool front_panel_opened) {
  if (text_keyboard()) text_keyboard()->close_keyboard();
  auto* keyboard = new TextKeyboard(*this, title, text, std::move(on_close), front_panel_opened);
  text_keyboard_ = keyboard;
  set_key_handler(KeySlot::text_keyboard, [keyboard = QPointer<TextKeyboard>(keyboard)](PanelKey key) {
    return keyboard ? keyboard->handle_physical_key(key) : false;
  });
  keyboard->show();
  keyboard->raise();
  keyboard->activateWindow();
  QTimer::singleShot(0, keyboard, [keyboard] { keyboard->entry()->deselect(); });
  return keyboard;
}

TextKeyboard* Dialogs::text_keyboard() const { return static_cast<TextKeyboard*>(text_keyboard_.data()); }

void Dialogs::forget_text_keyboard(TextKeyboard* keyboard) {
  if (text_keyboard_ != keyboard) return;
  text_keyboard_ = nullptr;
  set_key_handler(KeySlot::text_keyboard, nullptr);
}

void Dialogs::set_key_handler(KeySlot slot, KeyHandler handler) {
  handlers_[static_cast<size_t>(slot)] = std::move(handler);
}

bool Dialogs::dispatch_key(PanelKey key) {
  for (const auto& slot : handlers_) {
    // A copy: a handler that closes its dialog unregisters itself.
    KeyHandler handler = slot;
    if (handler && handler(key)) return true;
  }
  return false;
}

bool Dialogs::dispatch_key(std::string_view name) {
  auto key = panel_key_from_text(name);
  if (!key) {
    gui_logger()->debug("Front-panel key '{}' is not known; ignored", name);
    return false;
  }
  return dispatch_key(*key);
}

void Dialogs::close_all() {
  for (auto* box : open_messages()) box->close_box();
  if (keypad()) keypad()->close_pad();
  if (text_keyboard()) text_keyboard()->close_keyboard();
}

}  // namespace zyl::gui
