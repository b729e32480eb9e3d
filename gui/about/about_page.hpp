#pragma once

#include <QLabel>

#include "gui/shell/area.hpp"

namespace zyl::gui {

// The About page: the maker's logo, the product name and the maker's
// address. It has no controls.
class AboutPage : public Area {
 public:
  std::optional<Page> page() const override { return Page::about; }
  void build(QFrame* page) override;

  // The logo image, or the text standing in for it.
  QLabel* logo_label = nullptr;
  bool logo_loaded = false;
};

}  // namespace zyl::gui
