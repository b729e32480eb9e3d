#pragma once

#include <QPixmap>
#include <QWidget>
#include <map>
#include <string>

#include "gui/shell/area.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/observable.hpp"

namespace zyl::gui {

class WindowContext;

// The unit's buzzer: the flag, the button both Device page forms place, and
// the switch. The flag is shared with every other window of the unit.
class SoundSwitch : public Area {
 public:
  explicit SoundSwitch(WindowContext& window) : window_(window) {}

  // Builds the button into a Device page form; its images come with the
  // page (load_page_assets).
  FlatButton* build_button(QWidget* parent, int font_size);
  void refresh() override { refresh_sound_button(); }
  void page_shown(Page page) override;
  // Loads the button's two images and shows the one of the flag.
  void load_page_assets() override;

  void refresh_sound_button();
  // The button's command: asks the unit for the opposite of the flag.
  void toggle_buzzer();
  // Another window switched the buzzer.
  void take_buzzer_enabled(bool enabled);
  // True when the image of that state loaded ("on", "off").
  bool has_image(const std::string& which) const { return images_.count(which) > 0; }

  Observable<bool> buzzer_enabled{true};
  FlatButton* sound_toggle_button = nullptr;

 private:
  WindowContext& window_;
  std::map<std::string, QPixmap> images_;
  bool images_loaded_ = false;
};

}  // namespace zyl::gui
