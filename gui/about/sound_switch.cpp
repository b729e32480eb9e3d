/*
 * Keeps one buzzer flag in step with the unit, the button and the other windows. A click sends the
 * opposite of the flag to the unit as a task, and the flag, button and status text change only
 * with the value the unit returns. A change from another window enters through
 * take_buzzer_enabled(), which does not publish it again, so windows do not echo each other.
 */
#include "gui/about/sound_switch.hpp"

#include <QIcon>

#include "gui/shell/asset_path.hpp"
#include "gui/shell/task_runner.hpp"
#include "gui/shell/window_context.hpp"

namespace zyl::gui {

void SoundSwitch::page_shown(Page page) {
  if (page == Page::device) load_page_assets();
}

void SoundSwitch::load_page_assets() {
  if (images_loaded_) return;
  // Set before loading, so a file that is missing is not tried again whenever the page is shown.
  images_loaded_ = true;
  for (auto [which, file] : {std::pair{"on", "sound_on.png"}, std::pair{"off", "sound_off.png"}}) {
    QPixmap image(QString::fromStdString(asset_path(file)));
    // Shown at half size; a file that fails to load is simply missing.
    if (!image.isNull()) images_[which] = image.scaled(image.size() / 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  }
  refresh_sound_button();
}

FlatButton* SoundSwitch::build_button(QWidget* parent, int font_size) {
  ButtonSpec spec;
  spec.font_size = font_size;
  spec.allow_during_active_sweep = true;
  spec.always_enabled = true;
  sound_toggle_button = window_.button(parent, "Mute", [this] { toggle_buzzer(); }, spec);
  sound_toggle_button->setObjectName("sound_toggle_button");
  window_.track_software_update_locked({sound_toggle_button});
  // A button built after the images were loaded gets its icon here; one built earlier gets it from
  // load_page_assets().
  refresh_sound_button();
  return sound_toggle_button;
}

void SoundSwitch::refresh_sound_button() {
  if (!sound_toggle_button) return;
  bool on = buzzer_enabled.get();
  // The text names what a click will do, while the icon shows the present state: with sound on,
  // "Mute" stands beside the "on" image.
  sound_toggle_button->setText(on ? "Mute" : "Unmute");
  auto it = images_.find(on ? "on" : "off");
  if (it != images_.end()) {
    sound_toggle_button->setIcon(QIcon(it->second));
    sound_toggle_button->setIconSize(it->second.size());
  } else {
    // Without this, the icon of the other state would stay on the button.
    sound_toggle_button->setIcon(QIcon());
  }
  sound_toggle_button->update();
}

void SoundSwitch::toggle_buzzer() {
  auto& w = window_;
  bool requested = !buzzer_enabled.get();
  auto unit = w.unit();
  w.tasks().run(
      "change sound setting", [unit, requested]() -> std::any { return unit->set_buzzer_enabled(requested); },
      [this](const std::any& result) {
        bool confirmed = std::any_cast<bool>(result);
        buzzer_enabled.set(confirmed);
        refresh_sound_button();
        window_.set_status(confirmed ? "Sound ON" : "Sound OFF");
        // Every other window's button follows.
        window_.publish_shared_ui(nlohmann::ordered_json{{"buzzer_enabled", confirmed}});
      });
}

void SoundSwitch::take_buzzer_enabled(bool enabled) {
  buzzer_enabled.set(enabled);
  refresh_sound_button();
}

}  // namespace zyl::gui
