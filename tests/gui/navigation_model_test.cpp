// The front-panel navigation model driven by key names, without widgets.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "gui/frontpanel/navigation_model.hpp"
#include "gui/frontpanel/page_plans.hpp"

namespace zyl::gui {
namespace {

// Drives the front-panel navigator by key names and checks which entry ends up framed, pressed or
// opened. The fake host builds the page's entries from a plan and a set of disabled labels, and
// records frames, presses and bus triggers for the tests to read. Keys go to the dialog handler
// first when one is set, otherwise to the navigator, which calls back into the host. Work posted
// for later waits in a queue until a test drains it, so the state before and after the idle step
// can be checked separately. In the fake list, rows 0 to 2 hold the three values and row 3 is the
// add row.
struct FakeList : NavList {
  int values = 3;
  std::optional<int> selected;
  std::vector<std::string> log;
  int row_count() const override { return values + 1; }
  int value_count() const override { return values; }
  std::optional<int> selected_row() const override { return selected; }
  void select_row(int row) override { selected = row; }
  void clear_row_highlight() override { log.push_back("clear overlay"); }
  void add_value() override { log.push_back("add"); }
  void edit_value(int row) override { log.push_back("edit " + std::to_string(row)); }
};

// Stands in for the Trigger drop-down. It opens with three options, so the valid indices are 0 to
// 2, and a framed index of -1 means no option has been framed yet.
struct FakeDropdown : NavDropdown {
  int options = 3;
  int framed = -1;
  std::vector<std::string> log;
  int open() override {
    log.push_back("open");
    return options;
  }
  int value_count() const override { return options; }
  void frame_option(int index) override { framed = index; }
  void choose(int index) override { log.push_back("choose " + std::to_string(index)); }
  void close() override { log.push_back("close"); }
};

// Tests change the plan, page name, disabled labels and flags directly between keys. Nothing tells
// the navigator about such a change; it finds out when it next asks the host.
class FakeHost : public NavigationHost {
 public:
  PagePlan plan;
  std::string page = "CW";
  std::set<std::string> disabled;
  std::shared_ptr<FakeList> list = std::make_shared<FakeList>();
  std::shared_ptr<FakeDropdown> dropdown = std::make_shared<FakeDropdown>();
  // When false, the Trigger entry carries no drop-down, so Enter runs its plain action and the
  // label lands in the pressed list.
  bool dropdown_on_trigger = true;
  std::vector<std::string> pressed;
  std::string framed;  // label of the framed entry, empty for none
  // Holds deferred work in posting order. Nothing here runs by itself, so a test that expects a
  // deferred change of focus must call run_idle first.
  std::deque<std::function<void()>> idle;
  std::function<bool(PanelKey)> dialog_handler;
  bool keypad_open = false;
  bool locked = false;
  bool sweep_running = false;
  bool bus_trigger = false;
  int bus_triggers = 0;
  // An action may open a modal dialog.
  std::set<std::string> opens_keypad;

  // Builds the entries afresh on every call, so a new plan or disabled label counts from the next
  // call on. A disabled label gives nullopt and therefore no entry, which moves the index of each
  // entry after it down by one.
  PageNavigation navigation() override {
    return bind_plan(plan, [this](const NavSlot& slot) -> std::optional<NavEntry> {
      if (disabled.count(slot.label)) return std::nullopt;
      NavEntry e;
      e.control = slot.label;
      // The action can run long after this call, when the slot reference may no longer be valid,
      // so it captures its own copy of the label.
      std::string label = slot.label;
      e.action = [this, label] {
        pressed.push_back(label);
        // The label is recorded before the keypad opens, so the press is noted for dialog-opening
        // entries too.
        if (opens_keypad.count(label)) keypad_open = true;
      };
      if (slot.kind == NavKind::listbox) e.list = list;
      if (label == "Trigger" && dropdown_on_trigger) e.dropdown = dropdown;
      return e;
    });
  }
  std::string page_name() const override { return page; }
  void draw_frame(const NavEntry* entry) override {
    // The control is a std::any holding the label as std::string. The cast must name exactly that
    // type, or it throws std::bad_any_cast.
    framed = entry ? std::any_cast<std::string>(entry->control) : std::string();
  }
  void post_idle(std::function<void()> fn) override { idle.push_back(std::move(fn)); }
  // An installed dialog handler counts as modal as well as an open keypad, so an open drop-down
  // also reports true here.
  bool modal_open(bool) const override { return keypad_open || static_cast<bool>(dialog_handler); }
  void set_dialog_handler(std::function<bool(PanelKey)> handler) override {
    dialog_handler = std::move(handler);
  }
  void clear_dialog_handler() override { dialog_handler = nullptr; }
  void close_dropdowns() override {}
  bool sweep_controls_locked() const override { return locked; }
  bool sweeping() const override { return sweep_running; }
  bool bus_trigger_available() const override { return bus_trigger; }
  void send_bus_trigger() override { ++bus_triggers; }

  // Each function is taken off the queue before it runs, because it may post more work while
  // running. The loop goes on until that later work is done too.
  void run_idle() {
    while (!idle.empty()) {
      auto fn = std::move(idle.front());
      idle.pop_front();
      fn();
    }
  }
};

// Routes a key as the window does: the dialog handler first.
class NavigationTest : public ::testing::Test {
 protected:
  // An unknown key name fails the test instead of being dropped. The assertion returns only from
  // this helper, so the test body itself carries on.
  void key(const std::string& name) {
    auto pressed = panel_key_from_text(name);
    ASSERT_TRUE(pressed.has_value()) << name;
    if (host.dialog_handler) {
      // The handler is run from a copy. Choosing or closing clears the host's handler during the
      // call, which would otherwise destroy the function while it is still running.
      auto handler = host.dialog_handler;
      // A handler that returns true has used up the key. On false the key still goes on to the
      // window's map.
      if (handler(*pressed)) return;
    }
    nav.handle_global_key(*pressed);
  }
  void keys(std::initializer_list<const char*> names) {
    for (auto* n : names) key(n);
  }
  // Focus a label by walking the knob from no focus.
  void focus(const std::string& label) {
    // Clearing first gives every walk the same start, whatever an earlier step left framed. The
    // limit of 40 steps ends the loop when the label is missing or disabled, and the assertion
    // then reports it.
    nav.clear();
    for (int i = 0; i < 40 && host.framed != label; ++i) key("Knob CW");
    ASSERT_EQ(host.framed, label);
  }

  // The host must be declared before the navigator. Members are built in declaration order and
  // destroyed in reverse, so the navigator's host exists for its whole life.
  FakeHost host;
  FrontPanelNavigator nav{host};
};

// Sends the knob straight to the navigator, past any dialog handler, and notes the frame after
// each step. The first step from no focus lands on the first entry, so n steps give n labels with
// that entry included.
std::vector<std::string> knob_walk(FakeHost& host, FrontPanelNavigator& nav, int steps) {
  std::vector<std::string> seen;
  for (int i = 0; i < steps; ++i) {
    nav.handle_global_key(PanelKey::knob_cw);
    seen.push_back(host.framed);
  }
  return seen;
}

TEST_F(NavigationTest, KnobWalksEachPageInItsOrderAndWraps) {
  struct Case {
    const char* name;
    PagePlan plan;
    std::vector<std::string> order;
  };
  // Each order ends with its first label again to prove the wrap. The about page has six entries
  // and seven steps: the sixth frames RF and the seventh is back at DEVICE.
  std::vector<Case> cases = {
      {"reference", reference_page_plan(),
       {"REFERENCE", "ABOUT", "Internal Reference", "External 10 MHz", "Free Running", "RF", "DEVICE", "CW", "SWEEP",
        "REFERENCE"}},
      {"about", about_page_plan(), {"DEVICE", "CW", "SWEEP", "REFERENCE", "ABOUT", "RF", "DEVICE"}},
      {"cw without phase", cw_page_plan(false),
       {"DEVICE", "CW", "SWEEP", "REFERENCE", "ABOUT", "Frequency input", "Power input", "Frequency minus",
        "Frequency plus", "Power minus", "Power plus", "Frequency step", "Power step", "Save State", "Correction",
        "Phase enable", "RF", "DEVICE"}},
      {"laptop device page", device_page_plan(false),
       {"DEVICE", "CW", "SWEEP", "REFERENCE", "ABOUT", "Set custom name", "Spur mode", "Refresh ZYL Connection",
        "Sound", "RF", "DEVICE"}},
  };
  for (auto& c : cases) {
    // The new plan is in place before the focus is cleared, so each case starts its walk from no
    // focus on its own page.
    host.plan = c.plan;
    nav.clear();
    EXPECT_EQ(knob_walk(host, nav, static_cast<int>(c.order.size())), c.order) << c.name;
  }
  // Counter-clockwise from no focus starts at the last entry.
  host.plan = about_page_plan();
  nav.clear();
  key("Knob CCW");
  EXPECT_EQ(host.framed, "RF");
  key("Knob CCW");
  EXPECT_EQ(host.framed, "ABOUT");
}

TEST_F(NavigationTest, ArrowKeysFollowThePageTablesThenTheGrid) {
  struct Case {
    const char* page;
    std::function<PagePlan()> plan;
    const char* from;
    const char* key;
    const char* to;  // "" means no move
  };
  // Each row names the page, the starting label, one key and the label expected after it. The same
  // key can lead elsewhere under another plan: Down from ABOUT reaches Phase enable when phase is
  // off and Phase input when it is on.
  const std::vector<Case> cases = {
      {"CW", [] { return cw_page_plan(false); }, "ABOUT", "Down", "Phase enable"},
      {"CW", [] { return cw_page_plan(true); }, "ABOUT", "Down", "Phase input"},
      {"CW", [] { return cw_page_plan(true); }, "Save State", "Left", "Phase enable"},
      {"CW", [] { return cw_page_plan(true); }, "Save State", "Down", "CW"},
      {"CW", [] { return cw_page_plan(true); }, "Correction", "Down", "SWEEP"},
      // Grid: the row sorted by column, wrapping; the nearest column above.
      {"CW", [] { return cw_page_plan(true); }, "Frequency input", "Right", "Power input"},
      {"CW", [] { return cw_page_plan(true); }, "Frequency minus", "Left", "Phase plus"},
      {"CW", [] { return cw_page_plan(true); }, "Power step", "Up", "Power minus"},
      {"CW", [] { return cw_page_plan(true); }, "Frequency input", "Up", "DEVICE"},
      {"CW", [] { return cw_page_plan(true); }, "DEVICE", "Up", "RF"},
      {"CW", [] { return cw_page_plan(true); }, "RF", "Left", ""},
      {"CW", [] { return cw_page_plan(true); }, "RF", "Right", ""},
      {"REFERENCE", reference_page_plan, "RF", "Left", "Free Running"},
      {"REFERENCE", reference_page_plan, "RF", "Right", "Free Running"},
      {"REFERENCE", reference_page_plan, "Internal Reference", "Left", ""},
      {"REFERENCE", reference_page_plan, "DEVICE", "Up", "RF"},
      {"DEVICE", [] { return device_page_plan(false); }, "Sound", "Left", ""},
      {"DEVICE", [] { return device_page_plan(true); }, "Sound", "Left", "IP Configuration"},
      {"DEVICE", [] { return device_page_plan(true); }, "IP Configuration", "Right", "Sound"},
      {"DEVICE", [] { return device_page_plan(true); }, "RF", "Down", "DEVICE"},
      {"DEVICE", [] { return device_page_plan(true); }, "SWEEP", "Up", "Sound"},
      {"ABOUT", about_page_plan, "ABOUT", "Up", "RF"},
      {"ABOUT", about_page_plan, "RF", "Right", ""},
      {"SWEEP", [] { return sweep_page_plan(false); }, "Frequency", "Down", "Start"},
      {"SWEEP", [] { return sweep_page_plan(false); }, "Step", "Left", "Sweep on/off"},
      {"SWEEP", [] { return sweep_page_plan(false); }, "Infinite dwell", "Down", ""},
      {"SWEEP", [] { return sweep_page_plan(false); }, "RF", "Right", ""},
      {"SWEEP", [] { return sweep_page_plan(true); }, "SWEEP", "Up", "Clear"},
      {"SWEEP", [] { return sweep_page_plan(true); }, "Sweep on/off", "Right", "Load list"},
  };
  for (const auto& c : cases) {
    host.page = c.page;
    host.plan = c.plan();
    focus(c.from);
    key(c.key);
    // An empty target stands for staying put, so the starting label becomes the expected one. RF
    // with Left on the CW page must therefore still frame RF.
    std::string expected = *c.to ? c.to : c.from;
    EXPECT_EQ(host.framed, expected) << c.page << ": " << c.from << " " << c.key;
    // Entering the list would also change what the keys do next, so each of these moves must end
    // outside it.
    EXPECT_FALSE(nav.list_active());
  }
}

// One key does two things here: with no focus the first entry, DEVICE, is taken as the start, and
// Right then moves on to CW.
TEST_F(NavigationTest, FirstArrowFocusesTheFirstEntryAndMovesFromIt) {
  host.plan = cw_page_plan(false);
  key("Right");
  EXPECT_EQ(host.framed, "CW");
}

TEST_F(NavigationTest, MissingTargetsStayOnTheSweepPageButFallToTheGridInListMode) {
  host.page = "SWEEP";
  host.plan = sweep_page_plan(false);
  // Start is the target the page's table gives for Left from Repetitions. With it disabled the
  // move has nowhere to go and the focus stays.
  host.disabled = {"Start"};
  focus("Repetitions");
  key("Left");
  EXPECT_EQ(host.framed, "Repetitions") << "the page's own table names the same missing target";
  // In List mode a missing target falls through to the grid.
  host.plan = sweep_page_plan(true);
  host.disabled = {"Sweep list"};
  focus("Dwell");
  key("Left");
  EXPECT_EQ(host.framed, "Clear") << "row 3 by column: the list actions, then Dwell";
}

// Follows the ways into and out of the list. The row where the focus enters depends on the side it
// comes from: the top row from Frequency or List, the add row from Load list.
TEST_F(NavigationTest, SweepListIsEnteredLeftAndWorkedByTheKeys) {
  host.page = "SWEEP";
  host.plan = sweep_page_plan(true);
  focus("Load list");
  key("Knob CCW");
  ASSERT_TRUE(nav.list_active());
  EXPECT_EQ(host.framed, "") << "inside the list the row overlay replaces the frame";
  EXPECT_EQ(host.list->selected, 3) << "from Load list the knob enters at the add row";
  key("Enter");
  EXPECT_EQ(host.list->log.back(), "add");
  key("Up");
  EXPECT_EQ(host.list->selected, 2);
  // Row 2 is the last value, one above the add row, so Enter now edits that row instead of adding
  // one.
  key("Enter");
  EXPECT_EQ(host.list->log.back(), "edit 2");
  keys({"Up", "Up"});
  EXPECT_EQ(host.list->selected, 0);
  // Already at row 0, so a further Up leaves the list for Frequency instead of wrapping to the add
  // row.
  key("Up");
  EXPECT_FALSE(nav.list_active());
  EXPECT_EQ(host.framed, "Frequency");

  key("Down");  // Frequency Down: list top
  ASSERT_TRUE(nav.list_active());
  EXPECT_EQ(host.list->selected, 0);
  // At the top row the knob turned back leaves for List, while Up from the same row leads to
  // Frequency.
  key("Knob CCW");
  EXPECT_EQ(host.framed, "List");

  focus("Frequency");
  key("Knob CW");  // List
  key("Knob CW");  // lands on the list at its top row (from List)
  ASSERT_TRUE(nav.list_active());
  EXPECT_EQ(host.list->selected, 0);
  // Three steps from row 0 reach the add row, 3. It is the last row, so the next knob step leaves
  // the list for Load list.
  keys({"Down", "Down", "Down"});
  EXPECT_EQ(host.list->selected, 3);
  key("Knob CW");
  EXPECT_EQ(host.framed, "Load list");

  focus("Load list");
  key("Up");  // list add
  ASSERT_TRUE(nav.list_active());
  EXPECT_EQ(host.list->selected, 3);
  // Left leaves the list from whichever row is selected, here the add row, and goes to Dwell.
  key("Left");
  EXPECT_EQ(host.framed, "Dwell");

  // Esc inside the list leaves it and frames the list box.
  focus("Frequency");
  key("Down");
  key("Esc");
  EXPECT_FALSE(nav.list_active());
  EXPECT_EQ(host.framed, "Sweep list");
  // Enter on the list entry enters at the add row.
  key("Enter");
  EXPECT_TRUE(nav.list_active());
  EXPECT_EQ(host.list->selected, 3);
  // Enter posts follow-up work that looks after the focus. Draining it here shows that it does not
  // pull the focus back out to the list box.
  host.run_idle();
  EXPECT_TRUE(nav.list_active()) << "the focus stays inside the list";
}

TEST_F(NavigationTest, TriggerDropDownTakesTheKeysUntilChosenOrClosed) {
  host.page = "SWEEP";
  host.plan = sweep_page_plan(false);
  focus("Trigger");
  key("Enter");
  ASSERT_TRUE(nav.dropdown_active());
  EXPECT_EQ(host.dropdown->framed, 0);
  ASSERT_TRUE(host.dialog_handler) << "the drop-down sees keys before the window map";
  // Three options give indices 0 to 2, so one step up from 0 wraps to 2.
  key("Up");
  EXPECT_EQ(host.dropdown->framed, 2) << "Up from the first option wraps to the last";
  // Left and the digit must neither move the option nor reach the page behind the drop-down.
  key("Left");
  key("5");
  EXPECT_EQ(host.dropdown->framed, 2);
  key("Knob CW");
  EXPECT_EQ(host.dropdown->framed, 0);
  // The knob has just wrapped from 2 to 0. Down moves to 1, and Enter must choose that index.
  key("Down");
  key("Enter");
  EXPECT_EQ(host.dropdown->log.back(), "choose 1");
  EXPECT_FALSE(nav.dropdown_active());
  EXPECT_FALSE(host.dialog_handler);
  // After a choice the frame on Trigger is checked once the idle work has run. After Esc, further
  // down, it must be there at once.
  host.run_idle();
  EXPECT_EQ(host.framed, "Trigger");

  key("Knob Push");
  ASSERT_TRUE(nav.dropdown_active());
  key("Esc");
  EXPECT_EQ(host.dropdown->log.back(), "close");
  EXPECT_FALSE(nav.dropdown_active());
  EXPECT_FALSE(host.dialog_handler);
  EXPECT_EQ(host.framed, "Trigger");
  EXPECT_TRUE(nav.focused());
}

TEST_F(NavigationTest, DisabledControlsAreSkippedAndAVanishedFocusKeepsItsPlace) {
  host.plan = cw_page_plan(false);
  host.disabled = {"Power input", "Frequency minus"};
  focus("Frequency input");
  key("Knob CW");
  EXPECT_EQ(host.framed, "Frequency plus");
  // The focused control is disabled: the next key starts from its index.
  host.disabled.insert("Frequency plus");
  // Its index (6) now holds Power minus; the knob moves on from there.
  key("Knob CW");
  EXPECT_EQ(host.framed, "Power plus");
  // Three of the 17 entries are disabled, which leaves 14, so 30 steps pass every remaining entry
  // at least twice, wrap included.
  for (int i = 0; i < 30; ++i) {
    key("Knob CW");
    EXPECT_FALSE(host.disabled.count(host.framed)) << host.framed;
  }
}

TEST_F(NavigationTest, EnterPressesAndKeepsTheFocusUnlessADialogTakesTheKeys) {
  host.plan = cw_page_plan(false);
  key("Enter");
  EXPECT_EQ(host.framed, "DEVICE") << "without a focus Enter only focuses";
  EXPECT_TRUE(host.pressed.empty());
  focus("Frequency plus");
  key("Enter");
  EXPECT_EQ(host.pressed, std::vector<std::string>{"Frequency plus"});
  EXPECT_EQ(host.framed, "Frequency plus");
  // The activation stays marked as in progress until the idle work has run, not just until the
  // action returns.
  EXPECT_TRUE(nav.activation_in_progress());
  host.run_idle();
  EXPECT_FALSE(nav.activation_in_progress());

  host.opens_keypad = {"Frequency input"};
  focus("Frequency input");
  key("Enter");
  EXPECT_TRUE(host.keypad_open);
  // A marker no entry uses as its label. If the idle work drew any frame while the keypad is open,
  // the marker would be overwritten.
  host.framed = "(untouched)";
  host.run_idle();
  EXPECT_EQ(host.framed, "(untouched)") << "an open keypad keeps its own focus";
  // The keypad has to be closed before the restore. While it still counts as modal, the idle step
  // leaves the frame alone, as just shown.
  host.keypad_open = false;
  nav.restore_after_modal("Frequency input", true);
  host.run_idle();
  EXPECT_EQ(host.framed, "Frequency input");

  key("Esc");
  EXPECT_FALSE(nav.focused());
  EXPECT_EQ(host.framed, "");
  key("Esc");  // nothing to remove
  EXPECT_FALSE(nav.focused());
  focus("Power plus");
  nav.clear_from_touch();
  EXPECT_FALSE(nav.focused());
  EXPECT_EQ(host.framed, "");
}

TEST_F(NavigationTest, RestoringAPhaseLabelFallsBackToPhaseEnable) {
  host.plan = cw_page_plan(true);
  focus("Phase step");
  // The plan without phase has no Phase step entry, so the saved label cannot be found and the
  // focus needs another place to go.
  host.plan = cw_page_plan(false);
  nav.restore_to_label("Phase step");
  EXPECT_EQ(host.framed, "Phase enable");
}

TEST_F(NavigationTest, RunningSweepTogglesBetweenTriggerAndSweepButton) {
  host.page = "SWEEP";
  host.locked = true;
  host.sweep_running = true;
  host.bus_trigger = true;
  host.dropdown_on_trigger = false;  // the locked form's Trigger sends a bus trigger
  host.plan = sweep_locked_page_plan(true);
  key("Down");
  EXPECT_EQ(host.framed, "Trigger");
  key("Down");
  EXPECT_EQ(host.framed, "Sweep on/off");
  key("Knob CCW");
  EXPECT_EQ(host.framed, "Trigger");
  // Left does not toggle as Down and the knob do: Trigger stays framed.
  key("Left");
  EXPECT_EQ(host.framed, "Trigger");
  key("Enter");
  EXPECT_EQ(host.pressed, std::vector<std::string>{"Trigger"});
  key("Man Trigger");
  EXPECT_EQ(host.bus_triggers, 1) << "Man Trigger works while the sweep runs";

  // Without a bus trigger every move goes to the first entry.
  host.bus_trigger = false;
  host.plan = sweep_locked_page_plan(false);
  key("Knob CW");
  EXPECT_EQ(host.framed, "Sweep on/off");
  // The count stays at 1 because the host no longer offers a bus trigger, although the sweep is
  // still marked as running.
  key("Man Trigger");
  EXPECT_EQ(host.bus_triggers, 1);

  // Locked on another page (DEVICE): the first entry.
  host.page = "DEVICE";
  host.plan = device_page_plan(true);
  // The lock is lifted while the knob walks to Sound. With it on, each move would go to the first
  // entry and the walk would never arrive.
  host.locked = false;
  focus("Sound");
  host.locked = true;
  key("Down");
  EXPECT_EQ(host.framed, "DEVICE");
}

TEST_F(NavigationTest, DigitsAndUnitKeysDoNothingOnTheWindow) {
  host.plan = cw_page_plan(false);
  focus("Power input");
  // Man Trigger belongs in this list because the host reports no bus trigger by default, so the
  // key has nothing to send.
  for (const char* k : {"0", "9", ".", "+/-", "x1", "k/m", "M/u", "G/n", "Man Trigger"}) key(k);
  EXPECT_EQ(host.framed, "Power input");
  EXPECT_TRUE(host.pressed.empty());
}

TEST_F(NavigationTest, PageChangeMovesTheFocusToTheNewPageButton) {
  host.plan = cw_page_plan(false);
  focus("CW");
  host.page = "ABOUT";
  host.plan = about_page_plan();
  // The move to the new page's button is posted, not made at once, so the queue must be drained
  // before the frame is checked.
  nav.page_shown("ABOUT");
  host.run_idle();
  EXPECT_EQ(host.framed, "ABOUT");
  nav.clear();
  nav.page_shown("CW");
  EXPECT_TRUE(host.idle.empty()) << "no focus, nothing to move";
}

}  // namespace
}  // namespace zyl::gui
