// Sweeps started by touch on a simulated unit served on a loopback port.
#include <algorithm>

#include "gui/sweep/sweep_area.hpp"
#include "gui/widgets/touch_dropdown.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/gui/loopback_server.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// Drives the full window, over a loopback connection, against a server that holds a simulated
// unit, so a press on the sweep page travels through window, server and unit and back. The tests
// set values on the page, click its buttons, wait for the window's status text, and then compare
// the window's confirmed state with what the unit recorded. Replies arrive later than the click,
// so results are awaited with pump_until. SetUp must have connected the window before a test body
// runs, and TearDown closes the window while the server is still up.
class SweepEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    sim = sim::make_simulated_unit();
    server = start_loopback_server(sim);
    WindowOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = server->port();
    WindowServices services;
    // Saved sweeps go under the test's own temporary directory, so no test reads or changes files
    // another run left.
    services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
    window = std::make_unique<RFSignalGenerator>(options, services);
    window->show();
    // Connecting alone is not enough: the shared settings must have arrived and the start-up tasks
    // must have drained, or the first click would compete with them. Server and window both exist
    // by now, so TearDown can use them even if this wait fails.
    ASSERT_TRUE(pump_until([this] { return window->state().connected && window->state().shared_gui_ready && idle(); },
                           15000))
        << window->state().connection_status.get();
    window->show_page(Page::sweep);
  }
  void TearDown() override {
    // The window goes first, while the server can still answer it. The last processEvents call
    // lets events already posted be delivered before the fixture's members are destroyed.
    window->close();
    window.reset();
    server->stop();
    QApplication::processEvents();
  }
  // A status text can appear while its task is still finishing, so many waits ask for both the
  // text and an idle window. A queued task counts as busy too.
  bool idle() { return !window->tasks().busy() && !window->tasks().has_pending(); }
  SweepArea& sweep() { return window->sweep(); }
  std::string status() { return window->state().connection_status.get(); }
  // Matches the whole text, and sees a status only while it is displayed. Unlike most other waits
  // here it does not ask for idle, so the caller may still have a task under way.
  bool wait_status(const std::string& text, int ms = 15000) {
    return pump_until([&] { return status() == text; }, ms);
  }
  void set_cw(double mhz) {
    window->cw().write_frequency(mhz);
    // A failed ASSERT returns from this helper only. The test is marked as failed, but its body
    // goes on after the call.
    ASSERT_TRUE(pump_until([&] { return idle() && status() == "Frequency updated"; }));
  }
  void set_list(std::vector<double> mhz) {
    sweep().show_sweep_mode("List");
    sweep().clear_sweep_list();
    for (double v : mhz) sweep().append_sweep_frequency(v);
  }
  // Brings the trigger controls to the wanted combination from whatever state they are in. The
  // option comes first because choosing one can itself change Full List. Each toggle is then
  // pressed only if its current value differs, since a press inverts rather than sets.
  void choose_trigger(const std::string& option, bool full_list, bool infinite_dwell) {
    sweep().select_trigger_option(option);
    if (sweep().sweep_full_list.get() != full_list) sweep().toggle_full_list();
    if (sweep().sweep_infinite_dwell.get() != infinite_dwell) sweep().toggle_infinite_dwell();
  }
  int fill_width() { return window->output().sweep_progress_fill->width(); }

  // Members are destroyed in reverse order, so even without TearDown the window would go before
  // the server, the server before the unit, and the directory last.
  QTemporaryDir dir;
  sim::SimulatedUnit sim;
  std::unique_ptr<server::ZYLHardwareServer> server;
  std::unique_ptr<RFSignalGenerator> window;
};

TEST_F(SweepEndToEnd, FrequencySweepRunsOnTheUnitLocksThePageAndReturnsToThePreSweepFrequency) {
  // 1500 MHz lies outside the 1000 to 1020 MHz sweep, so finding it again at the end cannot be
  // confused with a sweep point.
  set_cw(1500.0);
  sweep().sweep_start.set(1000.0);
  sweep().sweep_stop.set(1020.0);
  sweep().sweep_step.set(1.0);
  sweep().sweep_dwell.set(40.0);  // 21 points, 0.84 s
  window->refresh();
  EXPECT_EQ(sweep().sweep_button->text(), "Start Sweep");
  sweep().sweep_button->click();
  ASSERT_TRUE(wait_status("Sweep started")) << status();
  // Read from the unit itself, not from the window. The page works in MHz and the unit in Hz, so
  // 1000.0 becomes 1000e6, and (1020 - 1000) / 1 + 1 gives 21 points.
  auto settings = sim.instrument->settings();
  EXPECT_EQ(settings.sweep_mode, "SCAN");
  EXPECT_EQ(settings.sweep_start_hz, 1000e6);
  EXPECT_EQ(settings.sweep_stop_hz, 1020e6);
  EXPECT_EQ(settings.sweep_points, 21);
  EXPECT_TRUE(window->confirmed().sweeping.get());
  EXPECT_EQ(sweep().sweep_button->text(), "Stop Sweep");

  // Every setting is locked; a press that gets through shows why.
  EXPECT_FALSE(sweep().sweep_mode_buttons["List"]->isEnabled());
  EXPECT_FALSE(sweep().dwell_button->isEnabled());
  EXPECT_FALSE(sweep().sweep_cw_button->isEnabled());
  EXPECT_FALSE(sweep().trigger_menu->isEnabled()) << "no bus trigger to send in an internal sweep";
  EXPECT_FALSE(window->nav_button(Page::cw)->isEnabled());
  EXPECT_TRUE(sweep().sweep_button->isEnabled());
  // The button is disabled, so the guard is called directly. The command is empty because only the
  // refusal and its message matter.
  window->run_guarded_command([] {}, sweep().sweep_cw_button, false);
  ASSERT_EQ(messages(*window), std::vector<std::string>{"Sweep running|Sweep must be turned off before settings can be changed."});
  close_messages(*window);

  // The progress bar moves, then the single sweep ends by itself.
  ASSERT_TRUE(pump_until([&] { return window->output().progress_shown() && fill_width() > 0; }));
  int early = fill_width();
  // On a slow machine the sweep may end before a second width is seen, so the end of the sweep
  // also satisfies this wait.
  ASSERT_TRUE(pump_until([&] { return fill_width() > early || !window->confirmed().sweeping.get(); }));
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep finished"; })) << status();
  EXPECT_FALSE(window->confirmed().sweeping.get());
  EXPECT_FALSE(window->output().progress_shown());
  EXPECT_EQ(sim.controller->state()->frequency_hz, 1500e6) << "CW back at the pre-sweep frequency";
  EXPECT_EQ(window->confirmed().frequency_mhz.get(), 1500.0);
  EXPECT_EQ(sim.controller->state()->rf_state, instrument::RFState::OFF);
  EXPECT_TRUE(sweep().sweep_mode_buttons["List"]->isEnabled());
  EXPECT_TRUE(messages(*window).empty());
}

TEST_F(SweepEndToEnd, ListSweepWithSetCwToLastEndsOnTheLastPoint) {
  // The last entry is neither the highest nor the lowest, so ending on 1200.5 MHz shows that the
  // list's order decides. The middle entry needs all six decimals to reach the unit as exactly
  // 2450123456 Hz.
  set_list({1000.0, 2450.123456, 1200.5});
  sweep().sweep_dwell.set(60.0);
  sweep().toggle_set_cw_last();
  sweep().sweep_button->click();
  ASSERT_TRUE(wait_status("Sweep started")) << status();
  auto settings = sim.instrument->settings();
  EXPECT_EQ(settings.sweep_mode, "LIST");
  EXPECT_EQ(settings.list_hz, (std::vector<double>{1000e6, 2450123456.0, 1200.5e6}));
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep finished"; })) << status();
  EXPECT_EQ(sim.controller->state()->frequency_hz, 1200.5e6);
  EXPECT_EQ(window->confirmed().frequency_mhz.get(), 1200.5);
}

TEST_F(SweepEndToEnd, TwoQuickPressesStartOneSweepAndStoppingTurnsRfOff) {
  sweep().sweep_start.set(1000.0);
  sweep().sweep_stop.set(1100.0);
  sweep().sweep_step.set(1.0);
  sweep().sweep_dwell.set(1000.0);  // long enough to stop by hand
  // Drops the commands sent while connecting, so the count of INIT:IMM below covers these two
  // clicks alone.
  sim.instrument->clear_commands();
  sweep().sweep_button->click();
  sweep().sweep_button->click();  // ignored: the start is under way
  ASSERT_TRUE(wait_status("Sweep started")) << status();
  // The button ignores presses while a start is under way, as the second click showed. The stop
  // press further down would be lost without this wait.
  ASSERT_TRUE(pump_until([&] { return idle(); }));
  auto commands = sim.instrument->commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "INIT:IMM"), 1);
  EXPECT_EQ(sim.controller->state()->rf_state, instrument::RFState::ON);

  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep stopped"; })) << status();
  EXPECT_FALSE(window->confirmed().sweeping.get());
  EXPECT_EQ(sim.controller->state()->rf_state, instrument::RFState::OFF);
  EXPECT_EQ(window->output().rf_button->text(), "RF OFF");
  EXPECT_EQ(sim.instrument->settings().sweep_mode, "OFF");
}

// The counterpart of the test above: with the end setting toggled once, the same stop leaves the
// output on. The run is ended by hand, as the one-second dwell keeps it going well past the
// checks.
TEST_F(SweepEndToEnd, StoppingWithRfOnAtEndKeepsRfOn) {
  sweep().sweep_dwell.set(1000.0);
  sweep().toggle_rf_off_at_end();
  EXPECT_EQ(sweep().sweep_off_button->text(), "RF Status at End: ON");
  sweep().sweep_button->click();
  ASSERT_TRUE(wait_status("Sweep started")) << status();
  ASSERT_TRUE(pump_until([&] { return idle(); }));
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep stopped"; })) << status();
  EXPECT_EQ(sim.controller->state()->rf_state, instrument::RFState::ON);
  EXPECT_EQ(sim.controller->state()->frequency_hz, 1000e6) << "back at the pre-sweep frequency";
}

TEST_F(SweepEndToEnd, BusTriggerSweepAdvancesOneStepPerPressOfTheTriggerButton) {
  set_list({1000.0, 1100.0, 1200.0});
  sweep().sweep_dwell.set(100.0);
  sweep().toggle_set_cw_last();
  // The option is called Manual Trigger on the page, while the resulting trigger value is Bus
  // Trigger. With Full List off, each trigger outputs one point.
  choose_trigger("Manual Trigger", false, false);
  ASSERT_EQ(sweep().sweep_trigger.get(), "Bus Trigger");
  EXPECT_EQ(sweep().sweep_button->text(), "Arm Sweep");
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep armed"; })) << status();
  EXPECT_EQ(sweep().sweep_button->text(), "Disarm Sweep");
  EXPECT_TRUE(sweep().trigger_menu->isEnabled()) << "the drop-down is the trigger button now";
  EXPECT_EQ(sweep().progress_mode(), ProgressMode::waiting);

  for (int point = 1; point <= 3; ++point) {
    // Clicking a disabled button does nothing in Qt, so each press waits until the control is
    // usable again.
    ASSERT_TRUE(pump_until([&] { return sweep().trigger_menu->isEnabled(); }));
    sweep().trigger_menu->click();
    // The unit's index is 1 after the first press and 3 after the last. The page's own command
    // must have completed as well, because the status is compared right after this without another
    // wait.
    ASSERT_TRUE(pump_until([&] { return sim.instrument->sweep_index() == point && !sweep().trigger_command_pending(); }))
        << "press " << point;
    EXPECT_EQ(status(), "Trigger accepted \u2014 point " + std::to_string(point) + " of 3");
    EXPECT_FALSE(sweep().dropdown().is_open()) << "no option list while sweeping";
    EXPECT_EQ(sweep().sweep_button->text(), "Stop Sweep");
  }
  // The last point was output: the sweep finishes after its dwell, CW on it.
  ASSERT_TRUE(pump_until([&] { return idle() && !window->confirmed().sweeping.get(); })) << status();
  EXPECT_EQ(status(), "Sweep finished");
  EXPECT_EQ(sim.controller->state()->frequency_hz, 1200e6);
  EXPECT_TRUE(messages(*window).empty());
}

TEST_F(SweepEndToEnd, ExternalSingleStepSweepAdvancesOnSimulatedExternalTriggers) {
  set_list({1000.0, 1100.0, 1200.0});
  sweep().sweep_dwell.set(200.0);
  choose_trigger("External Trigger", false, false);
  ASSERT_EQ(sweep().sweep_trigger.get(), "External Single Step [dwell]");
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep armed"; })) << status();
  EXPECT_FALSE(sweep().trigger_menu->isEnabled()) << "external triggers come from outside";
  EXPECT_EQ(sim.instrument->settings().external_trigger, true);

  // The trigger is applied to the unit directly, behind the window's back, so the window has to
  // find out by asking. That is why external_trigger_seen is awaited.
  sim.instrument->external_trigger();
  ASSERT_TRUE(pump_until([&] { return sweep().external_trigger_seen(); })) << status();
  EXPECT_EQ(sweep().progress_mode(), ProgressMode::indexed);
  EXPECT_EQ(window->output().rf_button->text(), "RF ON");
  // Between steps the output is muted and the RF button says so.
  ASSERT_TRUE(pump_until([&] { return status() == "External step muted"; })) << status();
  EXPECT_EQ(window->output().rf_button->text(), "RF OFF");

  sim.instrument->external_trigger();
  // The page counts positions from 0, so the second trigger of the three gives index 1. Waiting
  // for it keeps the third trigger from arriving before the page has followed the second.
  ASSERT_TRUE(pump_until([&] { return sweep().position().index == 1; }));
  sim.instrument->external_trigger();
  ASSERT_TRUE(pump_until([&] { return idle() && !window->confirmed().sweeping.get(); })) << status();
  EXPECT_EQ(status(), "Sweep finished");
  EXPECT_EQ(sim.controller->state()->frequency_hz, 1000e6) << "back to the pre-sweep frequency";
}

TEST_F(SweepEndToEnd, SendListConfiguresTheUnitsMemoryAndLeavesSweepModeOff) {
  // The entries are deliberately not in rising order: the unit must hold them as listed,
  // 2450123456 Hz and then 20 MHz.
  set_list({2450.123456, 20.0});
  sweep().send_list_button->click();
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep loaded to RAM"; })) << status();
  auto settings = sim.instrument->settings();
  EXPECT_EQ(settings.list_hz, (std::vector<double>{2450123456.0, 20e6}));
  EXPECT_EQ(settings.sweep_mode, "OFF");
  EXPECT_FALSE(window->confirmed().sweeping.get());
}

TEST_F(SweepEndToEnd, ARefusedStartShowsTheUnitsReason) {
  sweep().sweep_start.set(1000.0);
  sweep().sweep_stop.set(1010.0);
  sweep().sweep_step.set(3.0);  // the span is not divisible by the step
  sweep().sweep_button->click();
  // From 1000 MHz in steps of 3 the points are 1003, 1006 and 1009, and the next, 1012, is past
  // the 1010 stop. The refusal may carry either of two titles, so both are accepted below.
  ASSERT_TRUE(pump_until([&] { return idle() && !messages(*window).empty(); })) << status();
  auto box = messages(*window)[0];
  EXPECT_TRUE(box.rfind("Hardware communication error|Unable to start sweep:\n", 0) == 0 ||
              box.rfind("Sweep rejected|", 0) == 0)
      << box;
  EXPECT_FALSE(window->confirmed().sweeping.get());
  // A pending transition left set after the refusal would keep the page from treating the start as
  // over, so it must be cleared along with the sweeping state.
  EXPECT_FALSE(window->state().sweep_transition_pending);
  EXPECT_TRUE(sweep().sweep_mode_buttons["List"]->isEnabled()) << "the page is usable again";
}

}  // namespace
}  // namespace zyl::gui::testing

namespace zyl::gui::testing {
namespace {

// The module falls silent at a stop that keeps RF on: the window draws the
// output as unknown and locks, asks nothing while the module is lost, and
// shows the RF ON the module kept once the server has verified it again.
TEST_F(SweepEndToEnd, ModuleLostInsideAStopWithRfOnIsUnknownUntilTheServerHasItBack) {
  sweep().sweep_start.set(1000.0);
  sweep().sweep_stop.set(1100.0);
  sweep().sweep_step.set(1.0);
  sweep().sweep_dwell.set(1000.0);  // long enough to stop by hand
  sweep().sweep_rf_off_at_end.set(false);
  sweep().sweep_button->click();
  ASSERT_TRUE(wait_status("Sweep started")) << status();
  ASSERT_TRUE(pump_until([&] { return idle(); }));
  ASSERT_EQ(window->output().rf_button->text(), "RF ON");

  // Silenced only once the start has finished and RF ON is displayed, so it is the stop that meets
  // the silence and the last known output was on.
  sim.instrument->set_unresponsive(true);
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return idle() && !window->state().connected; }, 30000)) << status();
  close_messages(*window);
  EXPECT_EQ(window->output().rf_button->text(), OutputBar::RF_UNKNOWN_TEXT);
  EXPECT_FALSE(window->output().rf_button->isEnabled());
  EXPECT_FALSE(window->cw().frequency_plus_button->isEnabled());
  EXPECT_EQ(status(), "RF STATE UNKNOWN");
  // Nothing is asked of a lost module: no read, no refusal, no status.
  std::vector<std::string> written;
  // Records each status written from here on. The callback holds a reference to the local vector,
  // so it is removed before the reconnection writes new texts and before the vector goes away.
  int id = window->state().connection_status.observe([&](const std::string& s) { written.push_back(s); });
  pump_for(800);
  window->state().connection_status.unobserve(id);
  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // vector.
  EXPECT_TRUE(written.empty()) << written.front();

  sim.instrument->set_unresponsive(false);
  // Being connected is not sufficient: the RF button stays locked until the output state is known
  // again, so its enabling marks the end of the recovery.
  ASSERT_TRUE(pump_until([&] { return window->state().connected && idle() && window->output().rf_button->isEnabled(); },
                         20000))
      << status();
  EXPECT_EQ(window->output().rf_button->text(), "RF ON") << "the output the module kept";
  EXPECT_EQ(status(), "ZYL Connection Refreshed");
}

}  // namespace
}  // namespace zyl::gui::testing
