// An output the unit has not confirmed is drawn as unknown, locks what
// changes the unit, and is ended by one confirmed read; a refused command
// never starts a read that repeats.
#include <thread>

#include "gui/sweep/sweep_area.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

class UnknownOutputTest : public WindowFixture {
 protected:
  static WindowOptions laptop_options() {
    WindowOptions laptop;
    laptop.role = WindowRole::laptop;
    laptop.auto_connect = false;
    return laptop;
  }
  void open(WindowRole role) {
    if (role == WindowRole::unit_screen) {
      make_window();
      return;
    }
    make_window(laptop_options(), false);
    finish_start_up_search_on_loopback(*window);
    if (HasFatalFailure()) return;
    window->lifecycle().connect_hardware_async();
    ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  }
  bool idle() { return !window->tasks().busy() && !window->tasks().has_pending(); }
  FlatButton* rf() { return window->output().rf_button; }
  std::string rf_text() { return rf()->text().toStdString(); }
  // The RF button's unknown form: its own text and face, readable (not the
  // disabled grey) while it is locked.
  void expect_unknown_form() {
    EXPECT_EQ(rf_text(), OutputBar::RF_UNKNOWN_TEXT);
    EXPECT_EQ(rf()->colors().bg, UNKNOWN_COLOR);
    EXPECT_EQ(rf()->colors().disabled_fg, TEXT_COLOR);
    EXPECT_FALSE(rf()->isEnabled());
    EXPECT_FALSE(window->cw().frequency_plus_button->isEnabled());
    EXPECT_FALSE(window->cw().power_value_button->isEnabled());
    EXPECT_EQ(window->state().connection_status.get(), "RF STATE UNKNOWN");
  }
  DeviceState with_rf(RFState rf_state) {
    DeviceState s = unit->current();
    s.rf_state = rf_state;
    return s;
  }
};

// The module is lost inside a sweep stop that keeps RF on. The server
// answers the stop with an unknown output, or refuses it; either way it
// pushes "hardware_error", refuses everything after it, and greets again
// with the module's own state once it has verified the module.
TEST_F(UnknownOutputTest, ModuleLostInsideASweepStopWithRfOnStaysUnknownUntilTheModuleIsBack) {
  for (bool stop_refused : {false, true}) {
    SCOPED_TRACE(stop_refused ? "the stop is refused" : "the stop answers with RF unknown");
    make_window();
    pump_until([this] { return window->page_built(Page::sweep); });
    window->sweep().sweep_rf_off_at_end.set(false);
    DeviceState running = unit->current();
    running.rf_state = RFState::ON;
    running.sweep_state = SweepState::ON;
    unit->push_state(running);
    ASSERT_TRUE(pump_until([this] { return rf_text() == "RF ON" && window->confirmed().sweeping.get(); }));

    unit->fail_hook = [this, stop_refused](const std::string& call) {
      if (call.rfind("stop_sweep_keep_rf_on", 0) != 0) return;
      unit->lose_module("SCPI command timed out: OUTP:STAT?");
      if (stop_refused) throw link::LinkRejectionError("Sweep stop failed: SCPI command timed out: OUTP:STAT?");
    };
    window->sweep().toggle_sweep();
    ASSERT_TRUE(pump_until([this] { return idle() && unit->module_lost() && !window->state().connected; }));
    close_messages(*window);
    expect_unknown_form();

    // No read goes out while the module is known lost, however long.
    const auto count_reads = [this] {
      return unit->count_calls("synchronize_core_state") + unit->count_calls("initialize_safe_startup") +
             unit->count_calls("reconnect_hardware");
    };
    const auto reads = count_reads();
    const auto startups = unit->count_calls("initialize_safe_startup");
    pump_for(700);
    EXPECT_EQ(count_reads(), reads);
    expect_unknown_form();

    DeviceState kept = unit->current();
    kept.rf_state = RFState::ON;
    kept.sweep_state = SweepState::OFF;
    std::thread([this, kept] { unit->module_returns(kept); }).join();
    ASSERT_TRUE(pump_until([this] { return connected_and_idle() && rf()->isEnabled(); }))
        << window->state().connection_status.get();
    EXPECT_EQ(rf_text(), "RF ON") << "the output the module kept";
    EXPECT_EQ(rf()->colors().bg, ON_COLOR);
    EXPECT_TRUE(window->cw().frequency_plus_button->isEnabled());
    // The server verified its module before it greeted again: the window
    // reads the unit back once and does not ask for a second verification.
    EXPECT_EQ(unit->count_calls("initialize_safe_startup"), startups + 1);
    EXPECT_EQ(unit->count_calls("reconnect_hardware"), 0u);
    EXPECT_TRUE(window->dialogs().open_messages().empty());
    TearDown();
  }
}

// A reply or push that says "unknown" while the server is reachable (a
// server that does not report the loss) locks the same way, on both
// windows; the next confirmed state ends it.
TEST_F(UnknownOutputTest, AnUnknownOutputFromTheServerLocksUntilAConfirmedRead) {
  for (WindowRole role : {WindowRole::unit_screen, WindowRole::laptop}) {
    SCOPED_TRACE(role == WindowRole::laptop ? "laptop" : "touch screen");
    open(role);
    if (HasFatalFailure()) return;
    unit->push_state(with_rf(RFState::ON));
    ASSERT_TRUE(pump_until([this] { return rf_text() == "RF ON"; }));

    unit->push_state(with_rf(RFState::UNKNOWN));
    ASSERT_TRUE(pump_until([this] { return rf_text() == OutputBar::RF_UNKNOWN_TEXT; }));
    expect_unknown_form();
    EXPECT_TRUE(window->state().connected) << "the link itself is fine";

    unit->push_state(with_rf(RFState::OFF));
    ASSERT_TRUE(pump_until([this] { return rf_text() == "RF OFF"; }));
    EXPECT_TRUE(rf()->isEnabled());
    EXPECT_TRUE(window->cw().frequency_plus_button->isEnabled());
    TearDown();
  }
}

// A server that refuses every request: the refusal is shown and read back
// once, and the failed read asks for nothing more.
TEST_F(UnknownOutputTest, ARefusedCommandReadsTheStateBackOnceOnly) {
  make_window();
  unit->fail_hook = [](const std::string& call) {
    if (call.rfind("get_shared_gui_state", 0) == 0 || call.rfind("update_shared_gui_state", 0) == 0) return;
    throw link::LinkRejectionError("A verified device connection is required");
  };
  const auto reads = unit->count_calls("synchronize_core_state");
  window->cw().frequency_plus_button->click();
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Hardware communication error|Unable to set frequency:\n"
                                                        "A verified device connection is required"});
  pump_for(800);
  EXPECT_EQ(unit->count_calls("synchronize_core_state"), reads + 1);
  EXPECT_EQ(window->dialogs().open_messages().size(), 1u) << "the read's failure shows no box";
}

// With its link gone the touch screen says what it waits for and shows no
// reading as live; the laptop has its status line instead.
TEST_F(UnknownOutputTest, TheTouchScreenSaysWhatItWaitsForAndShowsNoStaleReading) {
  struct Case {
    LinkEvent event;
    const char* waiting;
  };
  for (const Case& c : {Case{LinkEvent::lost, "Waiting for server..."}, Case{LinkEvent::module_lost, "Waiting for module..."}}) {
    SCOPED_TRACE(c.waiting);
    configure_unit = [](FakeUnit& u) {
      DeviceState s = u.current();
      s.reference_mode = "INT";
      s.reference_status = "INTLOCK";
      u.set_state(s);
    };
    make_window();
    auto* waiting = window->output().link_wait_label;
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(window->output().temp_label->text(), "Temp: 41.5 C");
    EXPECT_EQ(window->reference().reference_status_text.get(), "Status: Internal Lock");
    EXPECT_FALSE(waiting->isVisible());

    std::thread([this, &c] { unit->push_link_event(c.event); }).join();
    ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
    EXPECT_EQ(window->output().temp_label->text(), "Temp: -- C");
    EXPECT_EQ(window->reference().reference_status_text.get(), "Status: --");
    EXPECT_TRUE(waiting->isVisible());
    EXPECT_EQ(waiting->text().toStdString(), c.waiting);
    expect_unknown_form();

    std::thread([this] { unit->push_link_event(LinkEvent::hello); }).join();
    ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
    EXPECT_EQ(window->output().temp_label->text(), "Temp: 41.5 C");
    EXPECT_EQ(window->reference().reference_status_text.get(), "Status: Internal Lock");
    EXPECT_FALSE(waiting->isVisible());
    EXPECT_EQ(rf_text(), "RF OFF");
    TearDown();
  }
  configure_unit = nullptr;
  make_window(laptop_options(), false);
  EXPECT_EQ(window->output().link_wait_label, nullptr);
}

// Refresh ZYL Connection fails on a healthy connection: the output and the
// temperature are no longer known either.
TEST_F(UnknownOutputTest, AFailedRefreshLeavesNothingShownAsLive) {
  make_window();
  unit->push_state(with_rf(RFState::ON));
  ASSERT_TRUE(pump_until([this] { return rf_text() == "RF ON"; }));
  unit->fail_hook = [](const std::string& call) {
    if (call == "reconnect_hardware") throw instrument::CommunicationError("SCPI command timed out: *IDN?");
  };
  window->lifecycle().reconnect_hardware_from_gui();
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Refresh failed|Could not reconnect to the ZYL over USB.\n\n"
                                                        "SCPI command timed out: *IDN?"});
  close_messages(*window);
  expect_unknown_form();
  EXPECT_EQ(window->output().temp_label->text(), "Temp: -- C");
  EXPECT_EQ(window->output().link_wait_label->text(), "Waiting for server...");
}

}  // namespace
}  // namespace zyl::gui::testing
