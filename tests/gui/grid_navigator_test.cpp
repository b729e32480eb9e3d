// The keypads' front-panel highlight, without widgets: a table of moves on a
// small ragged grid under each keypad's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/dialogs/grid_navigator.hpp"

namespace zyl::gui {
namespace {

// Row 1 is shorter than row 0; the wide "OK" of row 2 counts at column 2.
//   7 8 9
//   4 5
//   0 [OK]
const std::vector<std::string> LABELS = {"7", "8", "9", "4", "5", "0", "OK"};
const std::vector<GridCell> CELLS = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {2, 0}, {2, 2}};

struct FakeView : GridView {
  GridNavigator* nav = nullptr;
  int draws = 0;
  std::vector<std::string> pressed;
  int cursor = 0;
  void draw_highlight() override { ++draws; }
  void activate(std::optional<int> button) override {
    pressed.push_back(button ? LABELS[static_cast<std::size_t>(*button)] : "entry");
  }
  void move_cursor(int delta) override { cursor += delta; }
};

// "off": navigation not in use; "entry": in use on the entry field.
std::string state(const GridNavigator& nav) {
  if (!nav.active()) return "off";
  auto highlighted = nav.highlighted();
  return highlighted ? LABELS[static_cast<std::size_t>(*highlighted)] : "entry";
}

void put(GridNavigator& nav, const std::string& where) {
  if (where == "off") return;
  nav.start_at(0);
  if (where == "entry") {
    nav.move_grid(PanelKey::up);  // above the top row
    return;
  }
  for (std::size_t i = 0; i < LABELS.size(); ++i) {
    if (LABELS[i] == where) nav.start_at(static_cast<int>(i));
  }
}

const GridRules NUMERIC{};
const GridRules TEXT{.sideways_in_order = true, .push_starts = true};
const GridRules IPV4{.wrap_in_order = true, .arrows_in_order = true};

TEST(GridNavigator, KeysMoveTheHighlightByEachKeypadsRules) {
  struct Case {
    const char* rules_name;
    GridRules rules;
    const char* from;
    PanelKey key;
    const char* to;
    int cursor = 0;  // how far the entry's cursor moved
  };
  const std::vector<Case> cases = {
      // The first arrow starts on the first button; the knob from nothing
      // goes to either end.
      {"numeric", NUMERIC, "off", PanelKey::down, "7"},
      {"numeric", NUMERIC, "off", PanelKey::left, "7"},
      {"numeric", NUMERIC, "off", PanelKey::knob_ccw, "OK"},
      {"numeric", NUMERIC, "off", PanelKey::knob_cw, "7"},
      // The entry field: Up and Down into the grid, Left and Right move the cursor.
      {"numeric", NUMERIC, "7", PanelKey::up, "entry"},
      {"numeric", NUMERIC, "entry", PanelKey::up, "OK"},
      {"numeric", NUMERIC, "entry", PanelKey::down, "7"},
      {"numeric", NUMERIC, "entry", PanelKey::right, "entry", +1},
      {"numeric", NUMERIC, "entry", PanelKey::left, "entry", -1},
      // Up and Down: the nearest column of the next row, the earlier on a
      // tie; below the last row is the last button.
      {"numeric", NUMERIC, "9", PanelKey::down, "5"},
      {"numeric", NUMERIC, "5", PanelKey::down, "0"},
      {"numeric", NUMERIC, "OK", PanelKey::up, "5"},
      {"numeric", NUMERIC, "0", PanelKey::up, "4"},
      {"numeric", NUMERIC, "0", PanelKey::down, "OK"},
      {"numeric", NUMERIC, "OK", PanelKey::down, "OK"},
      // Left and Right stop at the row's ends.
      {"numeric", NUMERIC, "9", PanelKey::right, "9"},
      {"numeric", NUMERIC, "4", PanelKey::left, "4"},
      {"numeric", NUMERIC, "4", PanelKey::right, "5"},
      {"numeric", NUMERIC, "5", PanelKey::right, "5"},
      // The knob runs in order and past either end to the entry field.
      {"numeric", NUMERIC, "9", PanelKey::knob_cw, "4"},
      {"numeric", NUMERIC, "OK", PanelKey::knob_cw, "entry"},
      {"numeric", NUMERIC, "7", PanelKey::knob_ccw, "entry"},
      {"numeric", NUMERIC, "entry", PanelKey::knob_ccw, "OK"},

      // Text keyboard: Left and Right run on from row to row.
      {"text", TEXT, "9", PanelKey::right, "4"},
      {"text", TEXT, "4", PanelKey::left, "9"},
      {"text", TEXT, "OK", PanelKey::right, "entry"},
      {"text", TEXT, "7", PanelKey::left, "entry"},
      {"text", TEXT, "entry", PanelKey::right, "entry", +1},
      {"text", TEXT, "5", PanelKey::down, "0"},
      {"text", TEXT, "off", PanelKey::knob_push, "7"},

      // IPv4 keypad: no grid; the arrows step in order, wrapping round.
      {"ipv4", IPV4, "OK", PanelKey::knob_cw, "7"},
      {"ipv4", IPV4, "7", PanelKey::knob_ccw, "OK"},
      {"ipv4", IPV4, "off", PanelKey::down, "7"},
      {"ipv4", IPV4, "off", PanelKey::up, "OK"},
      {"ipv4", IPV4, "9", PanelKey::down, "4"},
      {"ipv4", IPV4, "4", PanelKey::up, "9"},
      {"ipv4", IPV4, "5", PanelKey::left, "5", -1},
      {"ipv4", IPV4, "off", PanelKey::right, "off", +1},
  };
  for (const auto& c : cases) {
    FakeView view;
    GridNavigator nav(view, c.rules);
    nav.set_cells(CELLS);
    put(nav, c.from);
    ASSERT_EQ(state(nav), c.from) << c.rules_name;
    int draws = view.draws;
    EXPECT_TRUE(nav.handle_key(c.key));
    EXPECT_EQ(state(nav), c.to) << c.rules_name << ": " << c.from << " " << to_text(c.key);
    EXPECT_EQ(view.cursor, c.cursor) << c.rules_name << ": " << c.from << " " << to_text(c.key);
    if (c.cursor == 0) {
      EXPECT_GT(view.draws, draws) << "every move is drawn";
    }
    EXPECT_TRUE(view.pressed.empty());
  }
}

TEST(GridNavigator, KnobPushPressesTheHighlightOrTheEntryField) {
  struct Case {
    const char* rules_name;
    GridRules rules;
    const char* from;
    const char* pressed;
  };
  const std::vector<Case> cases = {
      {"numeric", NUMERIC, "off", "entry"},
      {"numeric", NUMERIC, "8", "8"},
      {"text", TEXT, "entry", "entry"},
      {"text", TEXT, "OK", "OK"},
      {"ipv4", IPV4, "off", "entry"},
      {"ipv4", IPV4, "0", "0"},
  };
  for (const auto& c : cases) {
    FakeView view;
    GridNavigator nav(view, c.rules);
    nav.set_cells(CELLS);
    put(nav, c.from);
    int draws = view.draws;
    EXPECT_TRUE(nav.handle_key(PanelKey::knob_push));
    EXPECT_EQ(view.pressed, std::vector<std::string>{c.pressed}) << c.rules_name << ": " << c.from;
    EXPECT_EQ(state(nav), c.from) << "pressing leaves the highlight where it was";
    EXPECT_GT(view.draws, draws) << "redrawn after the press";
  }
}

TEST(GridNavigator, OtherKeysAreLeftToTheKeypadAndATouchEndsNavigation) {
  FakeView view;
  GridNavigator nav(view);
  nav.set_cells(CELLS);
  for (PanelKey key : {PanelKey::enter, PanelKey::esc, PanelKey::back, PanelKey::digit_5, PanelKey::point,
                       PanelKey::g_n, PanelKey::x1, PanelKey::man_trigger}) {
    EXPECT_FALSE(nav.handle_key(key)) << to_text(key);
  }
  EXPECT_EQ(state(nav), "off");
  EXPECT_EQ(view.draws, 0);

  nav.start_at(99);
  EXPECT_EQ(state(nav), "OK") << "a start past the end is clamped";
  nav.end();
  EXPECT_EQ(state(nav), "off");
  EXPECT_FALSE(nav.entry_highlighted());

  // A keypad without buttons only ever has the entry field.
  GridNavigator empty(view);
  empty.handle_key(PanelKey::down);
  empty.handle_key(PanelKey::down);
  empty.handle_key(PanelKey::knob_cw);
  EXPECT_EQ(state(empty), "entry");
}

}  // namespace
}  // namespace zyl::gui
