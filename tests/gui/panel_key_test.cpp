// The front panel's key names: every key has one name, and only those names
// are keys.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gui/shell/panel_key.hpp"

namespace zyl::gui {
namespace {

TEST(PanelKey, EveryKeyHasItsOwnNameAndComesBackFromIt) {
  std::set<std::string> names;
  // The cast relies on the enum values running from 0 to PANEL_KEY_COUNT - 1 without gaps.
  for (std::size_t i = 0; i < PANEL_KEY_COUNT; ++i) {
    auto key = static_cast<PanelKey>(i);
    std::string name(to_text(key));
    ASSERT_FALSE(name.empty());
    names.insert(name);
    EXPECT_EQ(panel_key_from_text(name), key) << name;
  }
  // The set drops duplicates, so a name shared by two keys makes it smaller than the key count.
  EXPECT_EQ(names.size(), PANEL_KEY_COUNT);
  EXPECT_EQ(to_text(PanelKey::knob_cw), "Knob CW");
  EXPECT_EQ(to_text(PanelKey::plus_minus), "+/-");
  EXPECT_EQ(to_text(PanelKey::k_m), "k/m");
  EXPECT_EQ(to_text(PanelKey::man_trigger), "Man Trigger");
}

TEST(PanelKey, OtherNamesAreNotKeys) {
  // Matching is exact: case, a trailing space and a missing inner space each make a different
  // text, and "10" is no key although its digits are.
  for (const char* name : {"", "knob cw", "KnobCW", "Enter ", "10", "-", "Del", "Shift", "k/M"}) {
    EXPECT_FALSE(panel_key_from_text(name).has_value()) << "'" << name << "'";
  }
}

TEST(PanelKey, OnlyTheDigitKeysHaveADigit) {
  EXPECT_EQ(digit_of(PanelKey::digit_0), 0);
  EXPECT_EQ(digit_of(PanelKey::digit_7), 7);
  EXPECT_EQ(digit_of(PanelKey::digit_9), 9);
  // Keys without a digit must give an empty result, since 0 is the valid answer for digit_0.
  for (PanelKey key : {PanelKey::man_trigger, PanelKey::point, PanelKey::back, PanelKey::knob_ccw}) {
    EXPECT_FALSE(digit_of(key).has_value()) << to_text(key);
  }
}

}  // namespace
}  // namespace zyl::gui
