/*
 * Checks the key code table and the knob direction rule as plain functions, with no hardware or
 * threads. A code is the press bit 0x80 plus a key number, and that number less one is ten times
 * the row plus the column. One test goes from codes to matrix positions, another from positions to
 * names, and the last walks the knob transitions.
 */
#include <gtest/gtest.h>

#include <set>

#include "frontpanel/keypad_codes.hpp"

namespace zyl::frontpanel {
namespace {

TEST(KeypadCodes, EveryCodeIsAPressOfAKeyInsideTheMatrix) {
  std::set<std::string_view> names;
  for (const auto& [code, name] : KEYPAD_CODES) {
    EXPECT_TRUE(code & 0x80) << name;
    // For example 0x83 gives 3 - 1 = 2, which is row 0, column 2.
    const int key = (code & 0x7F) - 1;
    EXPECT_LT(key / 10, TCA8418_ROWS) << name;
    EXPECT_LT(key % 10, 8) << name << " must sit on a matrix column, not the knob's GPIO";
    names.insert(name);
  }
  EXPECT_EQ(names.size(), KEYPAD_CODES.size()) << "names are unique";
}

TEST(KeypadCodes, NamesFollowRowAndColumn) {
  struct Case {
    int row, column;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {0, 0, "Back"}, {0, 3, "Man Trigger"}, {1, 0, "."},     {1, 3, "x1"},    {2, 3, "k/m"},
      {3, 3, "M/u"},  {4, 3, "G/n"},         {4, 2, "3"},     {5, 1, "Left"},  {5, 4, "Right"},
      {5, 5, "Knob Push"}, {0, 4, std::nullopt}, {5, 0, std::nullopt}, {5, 6, std::nullopt},
  };
  for (const auto& c : cases) {
    // Row 5, column 5 gives 0x80 | 56 = 0xB8, the code of Knob Push.
    const int code = 0x80 | (c.row * 10 + c.column + 1);
    EXPECT_EQ(key_name(code), c.name) << "row " << c.row << " column " << c.column;
    EXPECT_EQ(key_name(code & 0x7F), std::nullopt) << "releases carry no name";
  }
}

TEST(KeypadCodes, KnobStepsFollowTheQuadratureCycle) {
  // Clockwise runs 3, 2, 0, 1, 3; counter-clockwise the other way; a jump to
  // the opposite state gives no direction.
  const std::optional<std::string_view> CW = KNOB_CW, CCW = KNOB_CCW, NONE = std::nullopt;
  const std::optional<std::string_view> expected[4][4] = {
      // to:   0     1     2     3
      /*0*/ {NONE, CW, CCW, NONE},
      /*1*/ {CCW, NONE, NONE, CW},
      /*2*/ {CW, NONE, NONE, CCW},
      /*3*/ {NONE, CCW, CW, NONE},
  };
  for (int from = 0; from < 4; ++from) {
    for (int to = 0; to < 4; ++to) {
      EXPECT_EQ(knob_step(from, to), expected[from][to]) << from << " -> " << to;
    }
  }
  // States outside 0 to 3 must give no step rather than index past a table.
  EXPECT_EQ(knob_step(3, 7), NONE);
  EXPECT_EQ(knob_step(-1, 2), NONE);
}

}  // namespace
}  // namespace zyl::frontpanel
