/*
 * Drives a window's on-screen text keyboard by key clicks, front-panel keys and desktop typing,
 * and checks the text that comes out. Each test opens it on `name`, which starts as "abc"; edits
 * stay in the keyboard's own text and reach `name` only on acceptance. The close callback counts
 * in `closed`, for OK and Cancel alike, and tests that read the count pump the event loop first. A
 * derived fixture repeats the setup with a laptop window for typed and pasted text.
 */
#include <QClipboard>
#include <QTest>

#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

class TextKeyboardTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowOptions options;
    options.auto_connect = false;
    make_window(options, false);
  }
  TextKeyboard* open(bool front_panel = false) {
    // The callback captures the fixture, so `closed` adds up over all keyboards opened in one
    // test.
    return window->dialogs().open_text_keyboard("Save sweep as", name, [this] { ++closed; }, front_panel);
  }
  Observable<std::string> name{"abc"};
  int closed = 0;
};

TEST_F(TextKeyboardTest, OpensWithTheTextAndCursorAtItsEnd) {
  auto* kb = open();
  EXPECT_EQ(kb->text(), "abc");
  EXPECT_EQ(kb->cursor_position(), 3);
  EXPECT_EQ(kb->key_button("Q")->text(), "q");
  EXPECT_EQ(kb->key_button("Back")->text(), QString::fromUtf8("\u232b"));
}

TEST_F(TextKeyboardTest, KeysEditAtTheCursorAndShiftIsSticky) {
  // Each row starts from "abc" with the cursor at 3. Left, Left, X moves the cursor to 1 and gives
  // "axbc". Shift holds until pressed again, so Q and W come out upper-case and E does not. Back
  // on cleared text and Right at the end do nothing.
  struct Case {
    std::vector<QString> keys;
    const char* text;
  } cases[] = {
      {{"Q"}, "abcq"},
      {{"Shift", "Q", "W", "Shift", "E"}, "abcQWe"},
      {{"Left", "Left", "X"}, "axbc"},
      {{"Left", "Back"}, "ac"},
      {{"Left", "Del"}, "ab"},
      {{"Clear", "Back", "Space", "1"}, " 1"},
      {{"Right", "Right", "-"}, "abc-"},
      {{"/", ":", "*", "?", "|", "<", ">", "\"", "\\"}, "abc"},
      {{"&", "@", "(", "'"}, "abc&@('"},
  };
  for (const auto& c : cases) {
    auto* kb = open();
    for (const auto& k : c.keys) kb->type_key(k);
    EXPECT_EQ(kb->text().toStdString(), c.text) << c.keys.front().toStdString();
    // Closing this way drops the edits, so the next row opens on "abc" again.
    kb->close_keyboard();
  }
  EXPECT_EQ(name.get(), "abc") << "nothing was accepted";
}

TEST_F(TextKeyboardTest, OkWritesCancelDoesNotAndBothRunOnClose) {
  auto* kb = open();
  kb->type_key("1");
  kb->key_button("Cancel")->click();
  ASSERT_TRUE(pump_until([this] { return closed == 1; }));
  EXPECT_EQ(name.get(), "abc");
  // The reopened keyboard shows "abc", not the cancelled "abc1", so one more "1" gives "abc1" and
  // not "abc11".
  kb = open();
  kb->type_key("1");
  kb->key_button("OK")->click();
  ASSERT_TRUE(pump_until([this] { return closed == 2; }));
  EXPECT_EQ(name.get(), "abc1");
  EXPECT_EQ(window->dialogs().text_keyboard(), nullptr);
}

TEST_F(TextKeyboardTest, FrontPanelNavigationFollowsTheKeyCentres) {
  auto* kb = open();
  // An empty highlighted key stands for the entry field, which lies above the first row: down
  // enters the keys at "1" and up leaves them again.
  kb->handle_physical_key(PanelKey::down);
  EXPECT_EQ(kb->highlighted_key(), "1");
  kb->handle_physical_key(PanelKey::up);
  EXPECT_EQ(kb->highlighted_key(), "");
  // With the entry field highlighted the arrows move the text cursor.
  kb->handle_physical_key(PanelKey::left);
  EXPECT_EQ(kb->cursor_position(), 2);
  EXPECT_EQ(kb->highlighted_key(), "");
  kb->handle_physical_key(PanelKey::knob_cw);
  EXPECT_EQ(kb->highlighted_key(), "1");
  kb->handle_physical_key(PanelKey::left);
  EXPECT_EQ(kb->highlighted_key(), "") << "left of the first key is the entry field";
  kb->handle_physical_key(PanelKey::knob_cw);
  // "0" (row 0, column 9): down to "P".
  for (int i = 0; i < 9; ++i) kb->handle_physical_key(PanelKey::right);
  EXPECT_EQ(kb->highlighted_key(), "0");
  kb->handle_physical_key(PanelKey::down);
  EXPECT_EQ(kb->highlighted_key(), "P");
  // "." at the end of row 0 moves on to "Q".
  kb->handle_physical_key(PanelKey::up);
  kb->handle_physical_key(PanelKey::right);
  kb->handle_physical_key(PanelKey::right);
  EXPECT_EQ(kb->highlighted_key(), ".");
  kb->handle_physical_key(PanelKey::right);
  EXPECT_EQ(kb->highlighted_key(), "Q");
  // Down to row 4: "Q" (column 0) goes to "Cancel" (centre 0); then "Space"
  // (columns 3 to 7, centre 5) goes up to "N" and down past the last row to OK.
  for (int i = 0; i < 3; ++i) kb->handle_physical_key(PanelKey::down);
  EXPECT_EQ(kb->highlighted_key(), "Cancel");
  kb->handle_physical_key(PanelKey::right);
  kb->handle_physical_key(PanelKey::right);
  EXPECT_EQ(kb->highlighted_key(), "Space");
  kb->handle_physical_key(PanelKey::up);
  EXPECT_EQ(kb->highlighted_key(), "N");
  kb->handle_physical_key(PanelKey::down);
  kb->handle_physical_key(PanelKey::down);
  EXPECT_EQ(kb->highlighted_key(), "OK");
}

TEST_F(TextKeyboardTest, FrontPanelKeysTypeAndClose) {
  auto* kb = open(true);
  EXPECT_EQ(kb->highlighted_key(), "1") << "opened from the front panel";
  EXPECT_TRUE(kb->handle_physical_key(PanelKey::knob_push));
  EXPECT_EQ(kb->text(), "abc1");
  // The panel key is reported as handled although it types nothing, since "1" is still
  // highlighted.
  EXPECT_TRUE(kb->handle_physical_key(PanelKey::g_n));
  EXPECT_EQ(kb->text(), "abc1") << "unit letters only with no key highlighted";
  // One step back from "1" returns to the entry field, where g_n types its letter.
  kb->handle_physical_key(PanelKey::knob_ccw);
  EXPECT_TRUE(kb->handle_physical_key(PanelKey::g_n));
  EXPECT_EQ(kb->text(), "abc1g");
  // Starting from "abc1g", back removes exactly what plus_minus put in, so the 7 lands right after
  // the g.
  kb->handle_physical_key(PanelKey::plus_minus);
  kb->handle_physical_key(PanelKey::back);
  kb->handle_physical_key(PanelKey::digit_7);
  EXPECT_FALSE(kb->handle_physical_key(PanelKey::x1));
  EXPECT_TRUE(kb->handle_physical_key(PanelKey::enter));
  EXPECT_EQ(name.get(), "abc1g7");
  // Once enter has closed the keyboard it no longer claims panel keys.
  EXPECT_FALSE(kb->handle_physical_key(PanelKey::digit_1));
}

TEST_F(TextKeyboardTest, KeysWorkDuringASweepButNotDuringAnUpdate) {
  // Drops the unconnected window from SetUp, since this test needs one built with the default
  // options.
  TearDown();
  make_window();
  confirm_sweep_running();
  auto* kb = open();
  kb->key_button("A")->click();
  EXPECT_EQ(kb->text(), "abca");
  window->set_software_update_in_progress(true);
  kb->key_button("B")->click();
  EXPECT_EQ(kb->text(), "abca");
  // One message in all: the key during the sweep raised none, the refused one during the update
  // did.
  EXPECT_EQ(messages(*window).size(), 1u);
}

class TextKeyboardDesktopTest : public TextKeyboardTest {
 protected:
  // Replaces the base setup without calling it, so only the laptop window gets built.
  void SetUp() override {
    WindowOptions options;
    options.auto_connect = false;
    options.role = WindowRole::laptop;
    make_window(options, false);
  }
};

TEST_F(TextKeyboardDesktopTest, TypedCharactersFollowTheSameRules) {
  auto* kb = open();
  // The slash and colon are dropped, and "A" arrives as "a" because the keyboard's own Shift is
  // off.
  QTest::keyClicks(kb->entry(), "/:A b");
  EXPECT_EQ(kb->text(), "abca b");
  QTest::keyClick(kb->entry(), Qt::Key_Backspace);
  QTest::keyClick(kb->entry(), Qt::Key_Return);
  EXPECT_EQ(name.get(), "abca ");
}

TEST_F(TextKeyboardDesktopTest, PastedTextKeepsOnlyFileNameCharacters) {
  auto* kb = open();
  // With the cursor after "a", the pasted "xyz" goes in the middle and leaves the cursor at 1 + 3
  // = 4, where the second paste continues.
  kb->entry()->setCursorPosition(1);
  QApplication::clipboard()->setText("x/y:z\n*");
  QTest::keyClick(kb->entry(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(kb->text(), "axyzbc") << "the shortcut pastes, without < > : \" / \\ | ? * or control characters";
  EXPECT_EQ(kb->cursor_position(), 4);
  kb->entry()->paste();  // the context menu's way
  EXPECT_EQ(kb->text(), "axyzxyzbc");
  kb->accept_text();
  EXPECT_EQ(name.get(), "axyzxyzbc");
}

}  // namespace
}  // namespace zyl::gui::testing
