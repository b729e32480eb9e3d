/*
 * Maps front-panel keys to their names and back, and digit keys to their numbers. Key to name is a
 * direct index into the table, which is why the table's order is checked at compile time; name to
 * key is a linear search.
 */
#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

namespace {

struct KeyName {
  PanelKey key;
  std::string_view text;
};

// The one list of the keys' names, in the order of the enumeration.
constexpr std::array<KeyName, PANEL_KEY_COUNT> KEY_NAMES = {{
    {PanelKey::back, "Back"},
    {PanelKey::esc, "Esc"},
    {PanelKey::enter, "Enter"},
    {PanelKey::man_trigger, "Man Trigger"},
    {PanelKey::digit_0, "0"},
    {PanelKey::digit_1, "1"},
    {PanelKey::digit_2, "2"},
    {PanelKey::digit_3, "3"},
    {PanelKey::digit_4, "4"},
    {PanelKey::digit_5, "5"},
    {PanelKey::digit_6, "6"},
    {PanelKey::digit_7, "7"},
    {PanelKey::digit_8, "8"},
    {PanelKey::digit_9, "9"},
    {PanelKey::point, "."},
    {PanelKey::plus_minus, "+/-"},
    {PanelKey::x1, "x1"},
    {PanelKey::k_m, "k/m"},
    {PanelKey::m_u, "M/u"},
    {PanelKey::g_n, "G/n"},
    {PanelKey::left, "Left"},
    {PanelKey::up, "Up"},
    {PanelKey::down, "Down"},
    {PanelKey::right, "Right"},
    {PanelKey::knob_push, "Knob Push"},
    {PanelKey::knob_cw, "Knob CW"},
    {PanelKey::knob_ccw, "Knob CCW"},
}};

constexpr bool names_follow_the_enumeration() {
  for (std::size_t i = 0; i < KEY_NAMES.size(); ++i) {
    if (static_cast<std::size_t>(KEY_NAMES[i].key) != i) return false;
  }
  return true;
}
// A swapped row stops the build. So does a missing one, because the array's unfilled tail has key
// value 0, which does not match its index.
static_assert(names_follow_the_enumeration());

}  // namespace

std::string_view to_text(PanelKey key) {
  auto index = static_cast<std::size_t>(key);
  // A value outside the table gives an empty view instead of reading past the end.
  return index < KEY_NAMES.size() ? KEY_NAMES[index].text : std::string_view();
}

std::optional<PanelKey> panel_key_from_text(std::string_view text) {
  for (const auto& name : KEY_NAMES) {
    if (name.text == text) return name.key;
  }
  return std::nullopt;
}

std::optional<int> digit_of(PanelKey key) {
  // Relies on digit_0 to digit_9 being consecutive: digit_7 gives 7, while back lies before
  // digit_0, goes negative and yields none.
  int offset = static_cast<int>(key) - static_cast<int>(PanelKey::digit_0);
  if (offset < 0 || offset > 9) return std::nullopt;
  return offset;
}

}  // namespace zyl::gui
