/*
 * Drives the numeric keypad inside a whole window, by its own keys, by front-panel keys and by a
 * computer keyboard. A test opens a keypad with open(), types and applies, then reads the outcome
 * from the list that on_apply fills, from the observable, or from the open message boxes. The
 * window has one current keypad, which dialogs().keypad() returns; null means that it has closed.
 * Values applied by successive keypads collect in the same list, so a test that opens several
 * clears it in between.
 */
#include <map>
#include <QTest>

#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// type_key() takes a key by its label, and these two labels are not ASCII. The minus label is
// U+2212, while the entry receives a plain "-".
const QString BACK = QString::fromUtf8("\u232b");
const QString MINUS = QString::fromUtf8("\u2212");

class KeypadTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowOptions options;
    // Without auto-connect make_window() has no connection to wait for; the sweep test below
    // builds its own connected window.
    options.auto_connect = false;
    make_window(options, false);
  }
  // The request holds a pointer to the variable, so the variable must outlive the keypad. With
  // update false an apply leaves the variable alone and the value shows up only in the applied
  // list.
  NumericKeypad* open(const QString& title, Observable<double>& variable, double minimum, double maximum,
                      int decimals, bool units, bool update = true, KeypadValue kind = KeypadValue::ranged) {
    KeypadRequest r;
    r.variable = &variable;
    r.value = kind;
    r.title = title;
    r.quantity = quantity_of(title);
    r.minimum = minimum;
    r.maximum = maximum;
    r.decimals = decimals;
    r.frequency_units = units;
    r.update_variable_on_apply = update;
    r.on_apply = [this](double v) { applied.push_back(v); };
    return window->dialogs().open_keypad(std::move(r));
  }
  // What the pages ask for under these titles.
  static KeypadQuantity quantity_of(const QString& title) {
    static const std::map<QString, KeypadQuantity> quantities = {
        {"Frequency", KeypadQuantity::frequency},
        {"Frequency step", KeypadQuantity::frequency_step},
        {"Step", KeypadQuantity::frequency_step},
        {"Power (dBm)", KeypadQuantity::power},
        {"Power step (dB)", KeypadQuantity::power_step},
        {"Power correction (dB)", KeypadQuantity::power_correction},
        {"Phase (degrees)", KeypadQuantity::phase},
        {"Phase step (degrees)", KeypadQuantity::phase_step},
        {"Dwell time (ms)", KeypadQuantity::dwell},
    };
    // A title missing from the table gives "other" without an error, so a mistyped title quietly
    // tests different rules.
    const auto found = quantities.find(title);
    return found == quantities.end() ? KeypadQuantity::other : found->second;
  }
  std::vector<double> applied;
  // Values of pages that are not built here.
  Observable<double> sweep_dwell{500.0};
  Observable<double> frequency{1000.0};
  Observable<double> power{-10.0};
  Observable<double> phase{10.0};
};

// The keypad's rules go by the quantity a page asks for, not by its title.
TEST_F(KeypadTest, TheQuantityNotTheTitleChoosesTheApplyKey) {
  const std::pair<KeypadQuantity, QString> cases[] = {
      {KeypadQuantity::power, "dBm"},           {KeypadQuantity::power_step, "dB"},
      {KeypadQuantity::power_correction, "dB"}, {KeypadQuantity::phase_step, "deg"},
      {KeypadQuantity::frequency, "Apply"},     {KeypadQuantity::other, "Apply"},
  };
  for (const auto& [quantity, label] : cases) {
    KeypadRequest r;
    r.variable = &power;
    r.title = "Power (dBm)";  // the same title every time
    r.quantity = quantity;
    r.minimum = -45;
    r.maximum = 15;
    // The pads are not closed here; each new one takes the place of the one before.
    auto* pad = window->dialogs().open_keypad(std::move(r));
    EXPECT_EQ(pad->apply_label(), label);
  }
}

// The entry opens as "0", and the first key replaces that zero: "5" gives "5", and minus gives
// "-". A point keeps it, giving "0.". Minus toggles the sign, so 4 with two presses is 4 again. A
// second point is ignored, and a digit after "-0" replaces the zero, giving "-5".
TEST_F(KeypadTest, TypingEditsTheEntryLikeTheKeysSay) {
  struct Case {
    std::vector<QString> keys;
    const char* text;
  } cases[] = {
      {{"5"}, "5"},
      {{"C", "."}, "0."},
      {{"."}, "0."},
      {{MINUS}, "-"},
      {{MINUS, "7"}, "-7"},
      {{MINUS, "7", MINUS}, "7"},
      {{"1", "2", BACK}, "1"},
      {{"1", ".", "5", "."}, "1.5"},
      {{MINUS, "0", "5"}, "-5"},
      {{"C", BACK}, ""},
      {{"4", MINUS, MINUS}, "4"},
  };
  for (const auto& c : cases) {
    auto* pad = open("Dwell time (ms)", sweep_dwell, 5, 10000, 3, false);
    for (const auto& k : c.keys) pad->type_key(k);
    EXPECT_EQ(pad->text().toStdString(), c.text) << c.keys.size() << " keys ending " << c.keys.back().toStdString();
    pad->close_pad();
  }
}

// Values are compared in MHz: 25 GHz is 25000 and clamps to 22000, 5 kHz is 0.005 and clamps to
// 20. A frequency step is refused instead, although both are of the ranged kind, so the quantity
// decides too. Degrees wrap by 360: 370 gives 10 and -30 gives 330. The last dwell entry exceeds
// 10000 by less than a double can hold there, so it reads as exactly 10000 and passes.
TEST_F(KeypadTest, ApplyClampsWrapsOrRefusesByWhatIsEntered) {
  struct Case {
    QString title;
    Observable<double>* variable;
    double minimum, maximum;
    int decimals;
    bool units;
    QString unit;
    QString typed;
    // Empty means that the entry must be refused; message is then the expected box as
    // "title|message".
    std::optional<double> applied;
    std::string message;
    KeypadValue kind = KeypadValue::ranged;
  };
  auto& w = window->cw();
  const auto clamped = KeypadValue::clamped;
  const auto degrees = KeypadValue::degrees;
  std::vector<Case> cases = {
      {"Frequency", &frequency, 20, 22000, 6, true, "MHz", "1500", 1500.0, ""},
      {"Frequency", &frequency, 20, 22000, 6, true, "GHz", "25", 22000.0, ""},
      {"Frequency", &frequency, 20, 22000, 6, true, "kHz", "5", 20.0, ""},
      {"Frequency step", &w.frequency_step, 0.000001, 2000, 6, true, "MHz", "2001", std::nullopt,
       "Out of range|Enter a value from 1 Hz to 2 GHz."},
      {"Phase (degrees)", &phase, 0, 359, 1, false, "", "370", 10.0, "", degrees},
      {"Phase (degrees)", &phase, 0, 359, 1, false, "", "-30", 330.0, "", degrees},
      {"Power step (dB)", &w.power_step, 0.25, 20, 2, false, "", "0.1", std::nullopt,
       "Out of range|Enter a value from 0.25 to 20."},
      {"Power (dBm)", &power, -45, 15, 2, false, "", "20", 15.0, "", clamped},
      {"Dwell time (ms)", &sweep_dwell, 5, 10000, 3, false, "", "-", std::nullopt,
       "Invalid value|Enter a valid number."},
      {"Dwell time (ms)", &sweep_dwell, 5, 10000, 3, false, "", "10000.0000000000001", 10000.0, ""},
  };
  for (const auto& c : cases) {
    applied.clear();
    // Update is off, so no case changes the observables that later cases share.
    auto* pad = open(c.title, *c.variable, c.minimum, c.maximum, c.decimals, c.units, false, c.kind);
    pad->set_text(c.typed);
    if (c.units) {
      pad->apply_with_unit(c.unit);
    } else {
      pad->apply();
    }
    auto boxes = messages(*window);
    if (c.applied) {
      ASSERT_EQ(applied.size(), 1u) << c.title.toStdString() << " " << c.typed.toStdString();
      EXPECT_DOUBLE_EQ(applied[0], *c.applied) << c.title.toStdString();
      EXPECT_EQ(window->dialogs().keypad(), nullptr);
      EXPECT_TRUE(boxes.empty());
    } else {
      EXPECT_TRUE(applied.empty());
      ASSERT_EQ(boxes.size(), 1u) << c.title.toStdString();
      EXPECT_EQ(boxes[0], c.message);
      EXPECT_EQ(window->dialogs().keypad(), pad) << "the keypad stays open";
      // A refusal keeps the typed text, so that it can be corrected.
      EXPECT_EQ(pad->text(), c.typed);
      // The boxes must go before the next case, which counts the open ones.
      close_messages(*window);
      pad->close_pad();
    }
    QApplication::processEvents();
  }
}

TEST_F(KeypadTest, ObservableGetsTheRoundedValueAndCallerTheExactOne) {
  // Zero decimals: the observable is rounded to a whole number, while on_apply gets 2.5 as typed.
  // Rounding half up would have stored 3.
  auto* pad = open("Phase step (degrees)", window->cw().phase_step, 1, 180, 0, false);
  pad->set_text("2.5");
  pad->apply();
  EXPECT_EQ(window->cw().phase_step.get(), 2.0);  // half to even
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], 2.5);
}

TEST_F(KeypadTest, TappingAUnitAppliesOnlyWhenANumberWasTyped) {
  auto* pad = open("Frequency step", window->cw().frequency_step, 0.000001, 2000, 6, true);
  // "0." does not count as a typed number, so the tap below just selects kHz.
  pad->set_text("0.");
  pad->key_button("kHz")->click();
  // Gives a delayed apply time to show itself before the keypad is checked to be still open.
  pump_for(20);
  EXPECT_EQ(window->dialogs().keypad(), pad);
  EXPECT_EQ(pad->unit(), "kHz");
  pad->set_text("250");
  pad->key_button("kHz")->click();
  // The tap need not close the keypad at once, so the loop runs until it has. 250 kHz is then
  // stored as 0.25 MHz.
  ASSERT_TRUE(pump_until([this] { return window->dialogs().keypad() == nullptr; }));
  EXPECT_DOUBLE_EQ(window->cw().frequency_step.get(), 0.25);
}

TEST_F(KeypadTest, FrontPanelNavigationWalksTheGrid) {
  auto* pad = open("Frequency", frequency, 20, 22000, 6, true, false);
  EXPECT_TRUE(pad->handle_physical_key(PanelKey::down));
  EXPECT_EQ(pad->highlighted_label(), "Hz");
  pad->handle_physical_key(PanelKey::up);
  EXPECT_EQ(pad->highlighted_label(), "");
  // An empty label has two meanings: navigation is off, or it is on the entry field. nav_active()
  // tells them apart.
  EXPECT_TRUE(pad->nav_active());
  // More steps than there are rows: Down stays on the last button once there, so the exact number
  // does not matter.
  for (int i = 0; i < 8; ++i) pad->handle_physical_key(PanelKey::down);
  EXPECT_EQ(pad->highlighted_label(), "Apply");
  pad->handle_physical_key(PanelKey::left);
  EXPECT_EQ(pad->highlighted_label(), "Cancel");
  pad->handle_physical_key(PanelKey::up);
  EXPECT_EQ(pad->highlighted_label(), "3");
  // Knob: past the last button back to the entry field, then to the first.
  for (int i = 0; i < 6; ++i) pad->handle_physical_key(PanelKey::knob_cw);  // "3" is button 14 of 20
  // Counted from 0, "3" is button 14: five clicks reach button 19, the last, and the sixth goes on
  // to the entry field.
  EXPECT_EQ(pad->highlighted_label(), "");
  pad->handle_physical_key(PanelKey::knob_cw);
  EXPECT_EQ(pad->highlighted_label(), "Hz");
  // The first click back goes from "Hz" to the entry field, the second from there to the last
  // button.
  pad->handle_physical_key(PanelKey::knob_ccw);
  pad->handle_physical_key(PanelKey::knob_ccw);
  EXPECT_EQ(pad->highlighted_label(), "Apply");
  // Right and Left stop at the row's ends.
  pad->handle_physical_key(PanelKey::right);
  EXPECT_EQ(pad->highlighted_label(), "Apply");
}

TEST_F(KeypadTest, FrontPanelKeysTypeApplyAndPassOn) {
  auto* phase = open("Phase (degrees)", this->phase, 0, 359, 1, false, false, KeypadValue::degrees);
  // False hands the key back to the caller. The phase keypad has no use for x1, whereas the power
  // keypad further down applies with it.
  EXPECT_FALSE(phase->handle_physical_key(PanelKey::x1));
  EXPECT_FALSE(phase->handle_physical_key(PanelKey::g_n));
  EXPECT_FALSE(phase->handle_physical_key(PanelKey::man_trigger));
  for (PanelKey k : {PanelKey::digit_1, PanelKey::digit_2, PanelKey::point, PanelKey::digit_5, PanelKey::plus_minus}) {
    EXPECT_TRUE(phase->handle_physical_key(k));
  }
  // The sign key came last, yet the minus stands in front: it changes the sign of the whole entry.
  EXPECT_EQ(phase->text(), "-12.5");
  phase->handle_physical_key(PanelKey::back);
  EXPECT_EQ(phase->text(), "-12.");
  EXPECT_TRUE(phase->handle_physical_key(PanelKey::enter));
  ASSERT_EQ(applied.size(), 1u);
  // "-12." is read as -12, and 360 - 12 = 348.
  EXPECT_DOUBLE_EQ(applied[0], 348.0);
  // The pointer is used after the keypad has closed, so the object must still exist; no events may
  // be processed between Enter and this line.
  EXPECT_FALSE(phase->handle_physical_key(PanelKey::digit_1)) << "keys after the keypad closed pass on";

  applied.clear();
  auto* freq = open("Frequency", frequency, 20, 22000, 6, true, false);
  freq->handle_physical_key(PanelKey::digit_2);
  EXPECT_TRUE(freq->handle_physical_key(PanelKey::m_u));
  ASSERT_EQ(applied.size(), 1u);
  // 20 is the lower limit, so the 2 was clamped up. Read as GHz it would have given 2000.
  EXPECT_DOUBLE_EQ(applied[0], 20.0);

  applied.clear();
  auto* power = open("Power (dBm)", this->power, -45, 15, 2, false, false, KeypadValue::clamped);
  power->handle_physical_key(PanelKey::digit_3);
  EXPECT_TRUE(power->handle_physical_key(PanelKey::x1));
  ASSERT_EQ(applied.size(), 1u);

  auto* pad = open("Dwell time (ms)", sweep_dwell, 5, 10000, 3, false);
  EXPECT_FALSE(window->dialogs().dispatch_key("Knob Left")) << "a name the front panel lacks is no key";
  EXPECT_EQ(window->dialogs().keypad(), pad);
  EXPECT_TRUE(window->dialogs().dispatch_key("Esc"));
  EXPECT_EQ(window->dialogs().keypad(), nullptr);
  (void)pad;
}

TEST_F(KeypadTest, KnobPushActivatesTheHighlightedKey) {
  auto* pad = open("Power step (dB)", window->cw().power_step, 0.25, 20, 2, false);
  pad->handle_physical_key(PanelKey::down);  // starts on "7"
  pad->handle_physical_key(PanelKey::knob_push);
  EXPECT_EQ(pad->text(), "7");
  // "7" is the first button, so one click back leaves the grid for the entry field, where a push
  // applies instead of typing.
  pad->handle_physical_key(PanelKey::knob_ccw);  // back to the entry field
  pad->handle_physical_key(PanelKey::knob_push);  // applies
  EXPECT_EQ(window->dialogs().keypad(), nullptr);
  EXPECT_DOUBLE_EQ(window->cw().power_step.get(), 7.0);
}

TEST_F(KeypadTest, OpeningASecondKeypadReplacesTheFirst) {
  // QPointer turns null when the keypad is deleted, which a plain pointer could not show. Deletion
  // may wait for the event loop, hence the pumping below.
  QPointer<NumericKeypad> first = open("Power step (dB)", window->cw().power_step, 0.25, 20, 2, false);
  auto* second = open("Phase step (degrees)", window->cw().phase_step, 1, 180, 0, false);
  pump_until([&] { return first.isNull(); }, 500);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(window->dialogs().keypad(), second);
  EXPECT_TRUE(window->dialogs().dispatch_key("5"));
  EXPECT_EQ(second->text(), "5");
}

TEST_F(KeypadTest, KeysRefuseWhileASweepRuns) {
  // SetUp() made an unconnected window. It is closed first, then a connected one is made, because
  // confirm_sweep_running() needs the fake unit that comes with the connection.
  TearDown();
  make_window();
  confirm_sweep_running();
  // A running sweep does not stop the keypad from opening; the refusal comes at the key press and
  // leaves the entry at "0".
  auto* pad = open("Power step (dB)", window->cw().power_step, 0.25, 20, 2, false);
  pad->key_button("5")->click();
  EXPECT_EQ(pad->text(), "0");
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"Sweep running|Sweep must be turned off before settings can be changed."});
}

class KeypadKeyboardTest : public KeypadTest {
 protected:
  // Replaces the base SetUp() without calling it, so that just one window is made, in the laptop
  // role. That role lets the keypad take computer keys; the touch-screen test at the end shows the
  // opposite.
  void SetUp() override {
    WindowOptions options;
    options.auto_connect = false;
    options.role = WindowRole::laptop;
    make_window(options, false);
  }
};

TEST_F(KeypadKeyboardTest, ComputerKeyboardFollowsItsOwnRules) {
  auto* pad = open("Frequency", frequency, 20, 22000, 6, true, false);
  QTest::keyClicks(pad->entry(), "12e3e");
  // The second "e" is dropped: a number has one exponent.
  EXPECT_EQ(pad->text(), "12e3");
  QTest::keyClick(pad->entry(), Qt::Key_Home);  // swallowed, no action
  // Up moves the cursor to the start, so the Delete that follows removes the "1".
  QTest::keyClick(pad->entry(), Qt::Key_Up);
  EXPECT_EQ(pad->cursor_position(), 0);
  QTest::keyClick(pad->entry(), Qt::Key_Delete);
  EXPECT_EQ(pad->text(), "2e3");
  QTest::keyClick(pad->entry(), Qt::Key_Minus);
  EXPECT_EQ(pad->text(), "-2e3");
  QTest::keyClick(pad->entry(), Qt::Key_K);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_DOUBLE_EQ(applied[0], 20.0);  // -2000 kHz clamps to the lower limit

  auto* dwell = open("Dwell time (ms)", sweep_dwell, 5, 10000, 3, false);
  QTest::keyClicks(dwell->entry(), "-");
  EXPECT_EQ(dwell->text(), "-");
  // K applied the frequency above as kHz; here the keypad has no units, so it neither types nor
  // applies.
  QTest::keyClicks(dwell->entry(), "k");
  EXPECT_EQ(window->dialogs().keypad(), dwell) << "unit letters do nothing without units";
  QTest::keyClick(dwell->entry(), Qt::Key_Escape);
  EXPECT_EQ(window->dialogs().keypad(), nullptr);
}

TEST_F(KeypadTest, TouchScreenKeypadIgnoresTheComputerKeyboard) {
  auto* pad = open("Power step (dB)", window->cw().power_step, 0.25, 20, 2, false);
  QTest::keyClicks(pad->entry(), "12");
  // If Return were taken, it would apply or bring up a box; the keypad staying open with "0" shows
  // that neither digits nor Return got through.
  QTest::keyClick(pad->entry(), Qt::Key_Return);
  EXPECT_EQ(pad->text(), "0");
  EXPECT_EQ(window->dialogs().keypad(), pad);
}

}  // namespace
}  // namespace zyl::gui::testing
