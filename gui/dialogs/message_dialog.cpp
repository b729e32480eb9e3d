/*
 * Shows a modal box with a title, a wrapped message and an OK button, and lets it close once
 * however the close is asked for. The button, the front-panel keys, the window's close event and
 * reject all lead to close_box. That sets closed_, takes the box off the Dialogs object and leaves
 * both the deletion and the caller's callback to the event loop.
 */
#include "gui/dialogs/message_dialog.hpp"

#include "gui/dialogs/dialogs.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/plain_label.hpp"
#include "gui/shell/window_context.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>


namespace zyl::gui {

MessageDialog::MessageDialog(Dialogs& dialogs, const QString& title, const QString& message,
                             std::function<void()> on_close)
    : QDialog(dialogs.window().top_level(), Qt::Dialog), dialogs_(dialogs), title_(title), message_(message), on_close_(std::move(on_close)) {
  setup_modal_dialog(*this, dialogs.window(), "message_box", title, QSize(560, 230), QPoint(120, 115));
  // close_box schedules the deletion itself with deleteLater, so Qt's delete-on-close stays off.
  setAttribute(Qt::WA_DeleteOnClose, false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* title_label = new PlainLabel(title, this);
  title_label->setObjectName("message_title");
  title_label->setFont(helvetica(17, true));
  title_label->setContentsMargins(16, 18, 16, 8);
  layout->addWidget(title_label);

  auto* text = new PlainLabel(message, this);
  text->setObjectName("message_text");
  text->setFont(helvetica(13));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignCenter);
  text->setContentsMargins(18, 6, 18, 6);
  layout->addWidget(text, 1);

  ButtonSpec spec;
  spec.font_size = 15;
  spec.bypass_lock = true;
  spec.allow_during_active_sweep = true;
  ok_button_ = dialogs.window().button(this, "OK", [this] { close_box(); }, spec);
  ok_button_->setObjectName("message_ok");
  ok_button_->setMinimumHeight(ok_button_->sizeHint().height() + 20);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(120, 4, 120, 18);
  row->addWidget(ok_button_);
  layout->addLayout(row);
  ok_button_->setFocus();
}

bool MessageDialog::handle_physical_key(PanelKey key) {
  if (closed_) return false;
  switch (key) {
    case PanelKey::esc:
    case PanelKey::back:
    case PanelKey::enter:
    case PanelKey::knob_push: close_box(); break;
    default: break;
  }
  return true;
}

void MessageDialog::frame_ok_button() { dialogs_.window().panel_focus().frame(ok_button_); }

void MessageDialog::close_box() {
  if (closed_) return;
  // Set before the steps below, so that a second request to close returns at once and the callback
  // cannot be queued twice.
  closed_ = true;
  dialogs_.forget_message(this);
  hide();
  deleteLater();
  if (on_close_) {
    // The timer belongs to the top-level window and owns the callback. Tied to this box, it would
    // be dropped if the box were deleted first.
    auto on_close = std::move(on_close_);
    QTimer::singleShot(0, dialogs_.window().top_level(), std::move(on_close));
  }
}

void MessageDialog::closeEvent(QCloseEvent* event) {
  close_box();
  event->accept();
}

void MessageDialog::reject() { close_box(); }

}  // namespace zyl::gui
