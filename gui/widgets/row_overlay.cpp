/*
 * Lays a framed copy of one row's text over a list, reusing its two widgets between calls.
 * Position, font and text are taken when show_on runs; later scrolling or edits need another call.
 * The viewport owns the frame and may delete it first, which the QPointers notice.
 */
#include "gui/widgets/row_overlay.hpp"

#include <algorithm>

#include "gui/shell/plain_label.hpp"

namespace zyl::gui {

bool RowOverlay::show_on(QListWidget* list, int row, const QColor& background, const QColor& text) {
  if (!list || row < 0 || row >= list->count()) return false;
  QListWidgetItem* item = list->item(row);
  QRect box = list->visualItemRect(item);
  // An overlay from an earlier call stays as it was.
  if (box.isEmpty()) return false;
  if (!frame_ || frame_->parentWidget() != list->viewport()) {
    // A different list needs a new frame; the old label goes with its parent.
    if (frame_) delete frame_.data();
    frame_ = new QFrame(list->viewport());
    frame_->setObjectName(name_);
    frame_->setAttribute(Qt::WA_TransparentForMouseEvents);
    frame_->setStyleSheet(QString("QFrame#%1 { background: black; }").arg(name_));
    label_ = new PlainLabel(frame_);
  }
  // Colours by style sheet: under the frame's style sheet a palette set
  // later would not be painted.
  label_->setStyleSheet(QString("background: %1; color: %2;").arg(background.name(), text.name()));
  int width = std::max(20, list->viewport()->width() - 2);
  // For a row at y 20, 30 high, in a viewport 200 wide, the frame is 199 by 33 at y 17 and the
  // label 192 by 28.
  frame_->setGeometry(0, std::max(0, box.y() - 3), width + 1, box.height() + 3);
  label_->setFont(list->font());
  label_->setText(item->text());
  label_->setGeometry(3, 2, std::max(1, width - 6), std::max(1, box.height() - 2));
  frame_->show();
  frame_->raise();
  return true;
}

void RowOverlay::hide() {
  if (frame_) frame_->hide();
}

QString RowOverlay::text() const { return frame_ && !frame_->isHidden() && label_ ? label_->text() : QString(); }

}  // namespace zyl::gui
