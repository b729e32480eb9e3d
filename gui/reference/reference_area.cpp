#include "gui/reference/reference_area.hpp"

#include "gui/reference/reference_rules.hpp"
#include "gui/shell/window_context.hpp"
#include "link/network_hardware_adapter.hpp"

namespace zyl::gui {

void ReferenceArea::take_device_state(const DeviceState& state) {
  if (!state.reference_mode || state.reference_mode->empty()) return;
  reference_info_ = link::NetworkZYL7000Controller::reference_info_for(state);
  clock_reference.set(reference_label_from_state(state.reference_mode, state.reference_status));
  auto display = reference_status_display(reference_info_->status);
  reference_status_text.set("Status: " + display.text);
  reference_status_symbol.set(display.glyph);
  if (!reference_state_is_display_safe(state.reference_mode, state.reference_status)) {
    window_.set_status("Reference unlocked");
  }
}

}  // namespace zyl::gui
