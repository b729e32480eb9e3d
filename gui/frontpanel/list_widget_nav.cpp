#include "gui/frontpanel/list_widget_nav.hpp"

#include <algorithm>

#include "gui/shell/constants.hpp"
#include "gui/shell/plain_label.hpp"

namespace zyl::gui {

std::optional<int> ListWidgetNav::selected_row() const {
  if (!list_) return std::nullopt;
  auto selected = list_->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  return list_->row(selected.front());
}

void ListWidgetNav::select_row(int row) {
  if (!list_ || row < 0 || row >= list_->count()) return;
  list_->clearSelection();
  auto* item = list_->item(row);
  item->setSelected(true);
  list_->setCurrentRow(row);
  list_->scrollToItem(item);
  QRect box = list_->visualItemRect(item);
  if (!overlay_) {
    overlay_ = new QFrame(list_->viewport());
    overlay_->setObjectName("sweep_list_row_highlight");
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay_->setStyleSheet("QFrame#sweep_list_row_highlight { background: black; }");
    overlay_text_ = new PlainLabel(overlay_);
    overlay_text_->setAutoFillBackground(true);
    QPalette pal = overlay_text_->palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
    overlay_text_->setPalette(pal);
  }
  int width = std::max(20, list_->viewport()->width() - 2);
  overlay_->setGeometry(0, std::max(0, box.y() - 3), width + 1, box.height() + 3);
  overlay_text_->setFont(list_->font());
  overlay_text_->setText(item->text());
  overlay_text_->setGeometry(3, 2, std::max(1, width - 6), std::max(1, box.height() - 2));
  overlay_->show();
  overlay_->raise();
}

void ListWidgetNav::clear_row_highlight() {
  if (overlay_) overlay_->hide();
}

}  // namespace zyl::gui
