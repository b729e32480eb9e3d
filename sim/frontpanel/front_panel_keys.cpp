/*
 * Turns a key name into chip stimuli, trying the knob names first and then the key code table; an
 * unknown name changes nothing.
 */
#include "sim/frontpanel/front_panel_keys.hpp"

#include "frontpanel/keypad_codes.hpp"

namespace zyl::sim {

bool SimulatedFrontPanel::press(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (name == frontpanel::KNOB_CW || name == frontpanel::KNOB_CCW) {
    const auto& next = name == frontpanel::KNOB_CW ? frontpanel::KNOB_CW_NEXT : frontpanel::KNOB_CCW_NEXT;
    // The table is indexed by the current state, so each step depends on the one before.
    knob_state_ = next[static_cast<std::size_t>(knob_state_)];
    chip_->set_knob(knob_state_);
    return true;
  }
  for (const auto& [code, key] : frontpanel::KEYPAD_CODES) {
    if (key == name) {
      chip_->press(code & 0x7F);
      chip_->release(code & 0x7F);
      return true;
    }
  }
  return false;
}

}  // namespace zyl::sim
