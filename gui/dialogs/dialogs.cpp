/*
 * Creates the shared dialogs and keeps a stack of front-panel key handlers beside them. Opening a
 * dialog registers its handler on top, and the matching forget call takes it off again, which
 * hands the keys to the handler below or back to the page. dispatch_key() walks the stack from the
 * newest handler down until one consumes the key. The dialogs are held through QPointer, so one
 * destroyed elsewhere reads as null. Highlight steps are posted to the event loop and check the
 * state again when they run.
 */
#include "gui/dialogs/dialogs.hpp"

#include <QPalette>
#include <QTimer>
#include <algorithm>
#include <iterator>

#include "gui/dialogs/message_dialog.hpp"
#include "gui/dialogs/numeric_keypad.hpp"
#include "gui/dialogs/text_keyboard.hpp"
#include "gui/shell/event_loop.hpp"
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

// A QPointer is null once its dialog has been destroyed, so only dialogs that still exist are
// deleted here.
Dialogs::~Dialogs() {
  for (auto& [box, id] : messages_) {
    if (box) delete box.data();
  }
  if (keypad_) delete keypad_.data();
  if (text_keyboard_) delete text_keyboard_.data();
}

MessageDialog* Dialogs::show_message(const QString& title, const QString& message, std::function<void()> on_close) {
  auto* box = new MessageDialog(*this, title, message, std::move(on_close));
  QPointer<MessageDialog> guarded(box);
  // The handler holds the box through a QPointer: once the box is gone it returns false and the
  // key goes on to the next handler.
  KeyHandlerId id = push_key_handler(
      box, [guarded](PanelKey key) { return guarded ? guarded->handle_physical_key(key) : false; },
      [guarded] {
        // A newer box over it closed: the frame comes back to its OK.
        if (guarded && !guarded->is_closed()) guarded->frame_ok_button();
      });
  messages_.emplace_back(guarded, id);
  box->show();
  box->raise();
  box->activateWindow();
  // The OK button takes the front panel's frame once the box is up.
  window_.loop().post([guarded] {
    if (guarded && !guarded->is_closed()) guarded->frame_ok_button();
  });
  return box;
}

std::vector<MessageDialog*> Dialogs::open_messages() const {
  std::vector<MessageDialog*> result;
  for (auto& [box, id] : messages_) {
    if (box) result.push_back(box.data());
  }
  return result;
}

// Also sweeps out entries whose box was destroyed without reporting its close. Their handler may
// have been dropped as an orphan already, which remove_key_handler() accepts.
void Dialogs::forget_message(MessageDialog* box) {
  for (auto it = messages_.begin(); it != messages_.end();) {
    if (!it->first || it->first.data() == box) {
      remove_key_handler(it->second);
      it = messages_.erase(it);
    } else {
      ++it;
    }
  }
}

NumericKeypad* Dialogs::open_keypad(KeypadRequest request) {
  // The old pad closes before the new one is stored, so that its handler and its pointer are not
  // mixed up with the new pad's.
  if (keypad()) keypad()->close_pad();
  auto* pad = new NumericKeypad(*this, std::move(request));
  keypad_ = pad;
  keypad_handler_ = push_key_handler(pad, [pad = QPointer<NumericKeypad>(pad)](PanelKey key) {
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
  // A pad that has already been replaced must not clear its successor's entry, so only the current
  // one is forgotten.
  if (keypad_ != pad) return;
  keypad_ = nullptr;
  // Ids start at 1, so the 0 left behind matches no handler and a second removal does nothing.
  remove_key_handler(std::exchange(keypad_handler_, 0));
}

TextKeyboard* Dialogs::open_text_keyboard(const QString& title, Observable<std::string>& text,
                                          std::function<void()> on_close, bool front_panel_opened) {
  if (text_keyboard()) text_keyboard()->close_keyboard();
  auto* keyboard = new TextKeyboard(*this, title, text, std::move(on_close), front_panel_opened);
  text_keyboard_ = keyboard;
  keyboard_handler_ = push_key_handler(keyboard, [keyboard = QPointer<TextKeyboard>(keyboard)](PanelKey key) {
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
  remove_key_handler(std::exchange(keyboard_handler_, 0));
}

KeyHandlerId Dialogs::push_key_handler(QObject* owner, KeyHandler handler, std::function<void()> resumed) {
  // Orphans go first; a resume step this posts finds the new handler on top and does nothing.
  drop_orphans();
  KeyHandlerId id = next_id_++;
  handlers_.push_back({id, owner, std::move(handler), std::move(resumed)});
  return id;
}

bool Dialogs::has_key_handler() const {
  // This const check cannot drop orphans, so it skips them by their null owner.
  return std::any_of(handlers_.begin(), handlers_.end(), [](const Registered& r) { return !r.owner.isNull(); });
}

void Dialogs::drop_orphans() {
  // The ids are collected first because remove_key_handler() erases from handlers_, which would
  // invalidate the loop's iterators. Going through it also lets the handler below resume.
  std::vector<KeyHandlerId> orphans;
  for (const auto& r : handlers_) {
    if (r.owner.isNull()) orphans.push_back(r.id);
  }
  for (KeyHandlerId id : orphans) remove_key_handler(id);
}

void Dialogs::remove_key_handler(KeyHandlerId id) {
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [id](const Registered& r) { return r.id == id; });
  if (it == handlers_.end()) return;
  // Taken before the erase, which invalidates the iterator. With handlers 1, 2 and 3, removing 2
  // changes nothing for 3, while removing 3 gives the keys back to 2.
  const bool was_on_top = std::next(it) == handlers_.end();
  handlers_.erase(it);
  if (!was_on_top) return;
  if (handlers_.empty()) {
    if (keys_back_to_page) {
      window_.loop().post([this] {
        // Checked again when it runs: a dialog opened in the meantime keeps the keys.
        if (handlers_.empty() && keys_back_to_page) keys_back_to_page();
      });
    }
    return;
  }
  KeyHandlerId below = handlers_.back().id;
  if (!handlers_.back().resumed) return;
  window_.loop().post([this, below] {
    // Ids are not reused, so a different id on top means that another handler was pushed or this
    // one has gone.
    if (handlers_.empty() || handlers_.back().id != below) return;
    // A copy: the step may close its dialog, which removes this entry.
    auto resumed = handlers_.back().resumed;
    resumed();
  });
}

bool Dialogs::dispatch_key(PanelKey key) {
  drop_orphans();
  // A copy: a handler that closes its dialog removes itself, and one may
  // open another dialog on top.
  auto handlers = handlers_;
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    // A handler removed during this walk is still in the copy and may be called; the QPointer
    // captured by the dialogs' own handlers covers a destroyed dialog.
    if (it->handler && it->handler(key)) return true;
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
  // open_messages() returns its own vector, so messages_ may shrink while the boxes close.
  for (auto* box : open_messages()) box->close_box();
  if (keypad()) keypad()->close_pad();
  if (text_keyboard()) text_keyboard()->close_keyboard();
}

}  // namespace zyl::gui
