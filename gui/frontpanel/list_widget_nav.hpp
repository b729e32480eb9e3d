#pragma once

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <functional>

#include "gui/frontpanel/navigation_model.hpp"
#include "gui/widgets/row_overlay.hpp"

namespace zyl::gui {

// A list box as the front panel walks it: its rows are the values followed by
// one add row; the focused row carries a black frame with the row's text on
// white over it.
class ListWidgetNav : public NavList {
 public:
  ListWidgetNav(QListWidget* list, std::function<int()> value_count, std::function<void()> add_value,
                std::function<void(int)> edit_value)
      : list_(list),
        value_count_(std::move(value_count)),
        add_value_(std::move(add_value)),
        edit_value_(std::move(edit_value)) {}

  int row_count() const override { return list_ ? list_->count() : 0; }
  int value_count() const override { return value_count_ ? value_count_() : 0; }
  std::optional<int> selected_row() const override;
  void select_row(int row) override;
  void clear_row_highlight() override;
  void add_value() override {
    if (add_value_) add_value_();
  }
  void edit_value(int row) override {
    if (edit_value_) edit_value_(row);
  }
  QFrame* overlay() const { return overlay_.frame(); }

 private:
  QPointer<QListWidget> list_;
  std::function<int()> value_count_;
  std::function<void()> add_value_;
  std::function<void(int)> edit_value_;
  RowOverlay overlay_{"sweep_list_row_highlight"};
};

}  // namespace zyl::gui
