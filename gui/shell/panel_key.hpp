#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace zyl::gui {

// The front panel's keys and knob events: the whole vocabulary the keypad
// monitor delivers. Names come in as text only at the front panel's boundary;
// every handler behind it compares these values.
enum class PanelKey {
  back,
  esc,
  enter,
  man_trigger,
  digit_0,
  digit_1,
  digit_2,
  digit_3,
  digit_4,
  digit_5,
  digit_6,
  digit_7,
  digit_8,
  digit_9,
  point,
  plus_minus,
  x1,
  k_m,
  m_u,
  g_n,
  left,
  up,
  down,
  right,
  knob_push,
  knob_cw,
  knob_ccw,
};

inline constexpr std::size_t PANEL_KEY_COUNT = 27;
static_assert(static_cast<std::size_t>(PanelKey::knob_ccw) + 1 == PANEL_KEY_COUNT);

// The key's name as the keypad monitor gives it: "Back", "Knob CW", "7", ...
std::string_view to_text(PanelKey key);
// The key of a name; none for a name the front panel does not have.
std::optional<PanelKey> panel_key_from_text(std::string_view text);
// The digit a digit key types; none for every other key.
std::optional<int> digit_of(PanelKey key);

}  // namespace zyl::gui
