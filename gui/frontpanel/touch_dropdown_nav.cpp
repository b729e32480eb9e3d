#include "gui/frontpanel/touch_dropdown_nav.hpp"

#include "gui/shell/flat_button.hpp"
#include "gui/widgets/touch_dropdown.hpp"

namespace zyl::gui {

bool TouchDropdownNav::ours() const {
  return button_ && dropdown_.is_open() && dropdown_.source() == button_.data();
}

int TouchDropdownNav::open() {
  if (!button_) return 0;
  // Pressed as a touch would, through the window's guard; a press while its
  // overlay is open closes it.
  button_->click();
  return ours() ? static_cast<int>(dropdown_.option_buttons().size()) : 0;
}

int TouchDropdownNav::value_count() const {
  return ours() ? static_cast<int>(dropdown_.option_values().size()) : 0;
}

void TouchDropdownNav::frame_option(int index) {
  if (!ours() || !draw_focus_) return;
  const auto& buttons = dropdown_.option_buttons();
  if (index < 0 || index >= static_cast<int>(buttons.size())) {
    draw_focus_(nullptr);
    return;
  }
  draw_focus_(buttons[static_cast<std::size_t>(index)]);
}

void TouchDropdownNav::choose(int index) {
  if (!ours()) return;
  const auto& values = dropdown_.option_values();
  if (index < 0 || index >= static_cast<int>(values.size())) return;
  // A copy: choosing closes the overlay and clears its values.
  std::string value = values[static_cast<std::size_t>(index)];
  dropdown_.choose(value);
}

void TouchDropdownNav::close() {
  if (ours()) dropdown_.close();
}

}  // namespace zyl::gui
