#pragma once

#include <QLabel>
#include <QSpacerItem>

#include "gui/shell/area.hpp"

namespace zyl::gui {

// The About page: the maker's logo, the product name and the maker's
// address. It has no controls.
class AboutPage : public Area {
 public:
  std::optional<Page> page() const override { return Page::about; }
  void build(QFrame* page) override;
  void page_shown(Page page) override;
  // Loads the logo, or puts its text in its place.
  void load_page_assets() override;

  // The logo image, or the text standing in for it.
  QLabel* logo_label = nullptr;
  bool logo_loaded = false;

 private:
  bool logo_tried_ = false;
  // The space above and below the logo, which differs for its text.
  QSpacerItem* above_logo_ = nullptr;
  QSpacerItem* below_logo_ = nullptr;
};

}  // namespace zyl::gui
