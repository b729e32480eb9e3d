#pragma once

#include <QLabel>
#include <QPixmap>
#include <map>
#include <optional>
#include <string>

#include "gui/shell/area.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/unit_records.hpp"

namespace zyl::gui {

class WindowContext;

// Mode of a source label; nothing for a label without one.
std::optional<instrument::ReferenceMode> reference_mode_from_label(const std::string& label);

// The unit's reference clock: the REFERENCE page with its three source
// buttons and the lock symbol, redrawn from every confirmed state that
// carries a reference mode, whoever caused it.
class ReferenceArea : public Area {
 public:
  explicit ReferenceArea(WindowContext& window) : window_(window) {}

  std::optional<Page> page() const override { return Page::reference; }
  void build(QFrame* page) override;
  void take_device_state(const DeviceState& state) override;
  // The lock status is a reading of the unit: not live once the link is gone.
  void link_lost() override;
  std::vector<QWidget*> navigation_entries() const override;
  void describe_navigation(NavigationBuilder& nav) const override;
  void page_shown(Page page) override;
  // Loads the two status images and redraws the status with them.
  void load_page_assets() override;

  // Command of the three source buttons.
  void set_clock_reference(const std::string& label);
  void refresh_reference_buttons();
  void refresh_reference_info_display();

  const std::optional<ReferenceInfo>& reference_info() const { return reference_info_; }
  // Both status images loaded; otherwise the glyphs stand in for them.
  bool images_loaded() const { return images_.size() == 2; }
  // "locked", "unlocked" or "" (glyph or nothing shown).
  const std::string& shown_image() const { return shown_image_; }

  Observable<std::string> clock_reference{"Auto Select"};
  Observable<std::string> reference_status_text{"Status: --"};
  Observable<std::string> reference_status_symbol{"--"};
  // Colour of the glyph.
  std::string reference_status_color;

  std::map<std::string, FlatButton*> reference_buttons;
  QLabel* symbol_label = nullptr;
  QLabel* status_label = nullptr;

 private:
  WindowContext& window_;
  std::optional<ReferenceInfo> reference_info_;
  std::map<std::string, QPixmap> images_;
  bool images_tried_ = false;
  std::string shown_image_;
};

}  // namespace zyl::gui
