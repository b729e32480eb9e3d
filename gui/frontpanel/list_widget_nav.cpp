#include "gui/frontpanel/list_widget_nav.hpp"

#include <algorithm>

#include "gui/shell/constants.hpp"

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
  // A row not laid out yet is drawn when the model selects it again once idle.
  overlay_.show_on(list_, row, Qt::white, QColor(TEXT_COLOR));
}

void ListWidgetNav::clear_row_highlight() { overlay_.hide(); }

}  // namespace zyl::gui
