/*
 * Drives a window against a fake unit to check how the window's background tasks turn button
 * presses into unit calls, and how confirmed states and failures come back to the display. A test
 * presses a button or calls a page method, pumps the event loop until the runner is idle, then
 * compares the unit's recorded calls with the labels, status and dialogs. Holding the unit's calls
 * keeps a task running, so that later requests meet a busy runner; the fail hook makes chosen
 * calls throw. The last tests check the frequency step and limits that come with the unit's model.
 */
#include <algorithm>
#include <thread>

#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

class TaskRunnerTest : public WindowFixture {
 protected:
  void SetUp() override { make_window(); }
  CwPage& cw() { return window->cw(); }
  // Looks at the waiting slot as well as the running task, so a wait on it does not end while a
  // queued press still has to run.
  bool idle() { return !window->tasks().busy() && !window->tasks().has_pending(); }
  size_t count_calls(const std::string& prefix) { return unit->count_calls(prefix); }
};

TEST_F(TaskRunnerTest, ConnectsOnStartAndShowsTheConfirmedState) {
  EXPECT_EQ(window->state().connection_status.get(), "Connected: ZYL-9220T S/N 100234");
  EXPECT_EQ(window->windowTitle(), "Maroth Series GUI - ZYL-9220T S/N 100234");
  EXPECT_EQ(cw().frequency_value_button->text(), "1 GHz");
  EXPECT_EQ(window->output().temp_label->text(), "Temp: 41.5 C");
  EXPECT_TRUE(window->output().rf_button->isEnabled());
  auto calls = unit->calls();
  // The size check has to be fatal, because the next lines index the list.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "connect");
  EXPECT_EQ(calls[1], "initialize_safe_startup");
  EXPECT_EQ(count_calls("acquire_control"), 0u) << "the touch screen never takes control";
}

TEST_F(TaskRunnerTest, PressesWhileBusyLeaveOnlyTheLastQueued) {
  unit->hold_calls(true);
  cw().frequency_plus_button->click();
  // The frequency call must have reached the unit before the next press, so that the press surely
  // meets a busy runner.
  ASSERT_TRUE(unit->wait_until_held());
  cw().power_plus_button->click();
  EXPECT_EQ(window->state().connection_status.get(), "Queued");
  EXPECT_EQ(window->tasks().pending_action(), "set power");
  cw().power_minus_button->click();
  EXPECT_EQ(window->state().connection_status.get(), "Queued");
  EXPECT_TRUE(window->feedback().busy(cw().power_minus_button));
  EXPECT_FALSE(window->feedback().busy(cw().power_plus_button)) << "the dropped press lets go of its button";
  unit->hold_calls(false);
  ASSERT_TRUE(pump_until([this] { return idle() && count_calls("set_power_dbm") == 1; }));
  // Gives a dropped press time to show up as an extra write before the calls are compared.
  pump_for(20);
  std::vector<std::string> writes;
  // Keeps the writes alone; state reads may fall between them and their number is not part of this
  // check.
  for (const auto& c : unit->calls()) {
    if (c.rfind("set_", 0) == 0) writes.push_back(c);
  }
  // Each step starts from the confirmed value: -10 - 0.25.
  EXPECT_EQ(writes, (std::vector<std::string>{"set_frequency_hz 1001000000", "set_power_dbm -10.25"}));
  EXPECT_EQ(cw().power_value_button->text(), "-10.25 dBm");
  EXPECT_EQ(window->state().connection_status.get(), "Power updated");
}

TEST_F(TaskRunnerTest, QueuedButtonStaysGreyUntilItsTaskHasRun) {
  unit->hold_calls(true);
  cw().frequency_plus_button->click();
  ASSERT_TRUE(unit->wait_until_held());
  auto* button = cw().power_plus_button;
  button->click();
  // The second press finds the button already grey. Saving its colours again here would make the
  // grey the colour to restore.
  button->click();
  EXPECT_EQ(button->colors().fg, DISABLED_TEXT_COLOR);
  unit->hold_calls(false);
  ASSERT_TRUE(pump_until([&] { return idle() && !window->feedback().busy(button); }));
  EXPECT_EQ(button->colors().fg, TEXT_COLOR) << "restored to the colours saved at the first press";
  EXPECT_EQ(count_calls("set_power_dbm"), 1u);
}

TEST_F(TaskRunnerTest, StateRefreshWhileBusyIsDroppedNotQueued) {
  unit->hold_calls(true);
  cw().frequency_plus_button->click();
  ASSERT_TRUE(unit->wait_until_held());
  // A refresh asked for while a write runs is discarded, unlike a press, which would take the
  // waiting slot and could push out the user's last command.
  window->sync_hardware_state_async();
  EXPECT_FALSE(window->tasks().has_pending());
  unit->hold_calls(false);
  ASSERT_TRUE(pump_until([this] { return idle(); }));
}

TEST_F(TaskRunnerTest, RejectedWriteKeepsTheDisplayAndRereadsTheState) {
  // Fails the frequency write only, so the state read that follows the rejection can succeed.
  unit->fail_hook = [](const std::string& call) {
    if (call.rfind("set_frequency_hz", 0) == 0) {
      throw instrument::InvalidFrequencyError("Frequency 25000 MHz is outside the verified range");
    }
  };
  // Start-up has made reads of its own, so the later check compares with this count and not with
  // zero.
  size_t reads_before = count_calls("synchronize_core_state");
  cw().frequency_value_button->click();
  auto* pad = window->dialogs().keypad();
  ASSERT_NE(pad, nullptr);
  pad->set_text("25000");
  pad->apply_with_unit("MHz");
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Hardware communication error|Unable to set frequency:\n"
                                                        "Frequency 25000 MHz is outside the verified range"});
  EXPECT_EQ(window->state().connection_status.get(), "Command rejected");
  EXPECT_EQ(cw().frequency_value_button->text(), "1 GHz");
  EXPECT_TRUE(window->state().connected);
  EXPECT_TRUE(window->output().rf_button->isEnabled());
  // The read back is separate work that may still be running when the message box opens, so it is
  // waited for.
  ASSERT_TRUE(pump_until([&] { return count_calls("synchronize_core_state") > reads_before && idle(); }));
}

TEST_F(TaskRunnerTest, LostLinkShowsRfStateUnknownAndDisablesControls) {
  // The link is marked down before the throw, so the window already finds it unavailable when it
  // handles the error. That sets this case apart from a rejected write, which leaves the window
  // connected.
  unit->fail_hook = [this](const std::string& call) {
    if (call.rfind("set_rf_enabled", 0) == 0) {
      unit->connection_status()->available = false;
      throw instrument::CommunicationError("Connection to the ZYL server was lost");
    }
  };
  window->output().rf_button->click();
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  EXPECT_EQ(window->state().connection_status.get(), "RF STATE UNKNOWN");
  EXPECT_FALSE(window->state().connected);
  EXPECT_FALSE(window->output().rf_button->isEnabled());
  EXPECT_FALSE(cw().frequency_plus_button->isEnabled());
  EXPECT_EQ(window->output().rf_button->text(), OutputBar::RF_UNKNOWN_TEXT) << "the output may still be on";
  EXPECT_TRUE(window->nav_button(Page::sweep)->isEnabled());
  EXPECT_EQ(messages(*window)[0],
            "Hardware communication error|Unable to change RF output:\nConnection to the ZYL server was lost");
}

// A task that brings its own error step gets no message box and no standard status text: what the
// step sets is what stays.
TEST_F(TaskRunnerTest, ErrorStepReplacesTheFaultRule) {
  bool called = false;
  TaskOptions options;
  options.disable_controls = true;
  window->tasks().run(
      "custom", []() -> std::any { throw std::runtime_error("no"); }, {},
      [&](std::exception_ptr) {
        called = true;
        window->set_status("custom failure");
      },
      options);
  // Waiting for the flag also keeps the captured locals alive until the error step has used them.
  ASSERT_TRUE(pump_until([&] { return called && idle(); }));
  EXPECT_EQ(window->state().connection_status.get(), "custom failure");
  EXPECT_FALSE(window->output().rf_button->isEnabled()) << "the error finish leaves the controls disabled";
  EXPECT_TRUE(window->dialogs().open_messages().empty());
}

TEST_F(TaskRunnerTest, ConfirmedStateIsWhatTheDisplayShows) {
  // The frequencies sit beside a rounding edge: 1234567890.4 Hz loses its fraction, and
  // 999999999.9 Hz shows as 1 GHz and not as a value just under 1000 MHz. A temperature of 40.0
  // shows without a decimal.
  struct Case {
    std::optional<double> temperature;
    double frequency_hz;
    const char* temp_text;
    const char* frequency_text;
  } cases[] = {{std::nullopt, 1234567890.4, "Temp: -- C", "1.23456789 GHz"},
               {41.5, 20e6, "Temp: 41.5 C", "20 MHz"},
               {40.0, 999999999.9, "Temp: 40 C", "1 GHz"}};
  for (const auto& c : cases) {
    DeviceState s = unit->current();
    s.temperature_c = c.temperature;
    s.frequency_hz = c.frequency_hz;
    // Pushed from the link's thread, taken in on the event loop.
    std::thread([&] { unit->push_state(s); }).join();
    // The join only proves that the push was made; the label changes once the event loop takes it
    // in. Each case has a temperature text unlike the one before it, so an old label cannot end
    // the wait early.
    ASSERT_TRUE(pump_until([&] { return window->output().temp_label->text() == c.temp_text; }));
    EXPECT_EQ(cw().frequency_value_button->text(), c.frequency_text);
  }
}

TEST_F(TaskRunnerTest, CwSettingsSendWhatTheRulesSay) {
  // Presses, then waits until nothing runs or is queued. A failed assertion in here leaves only
  // the lambda, and the test goes on.
  auto run = [&](const std::function<void()>& press) {
    press();
    ASSERT_TRUE(pump_until([this] { return idle(); }));
    pump_for(5);
  };
  // Phase mode on, then phase wraps around the circle.
  run([&] { cw().phase_toggle->click(); });
  EXPECT_TRUE(window->confirmed().phase_enabled.get());
  EXPECT_EQ(cw().phase_toggle->text(), "Phase enabled");
  DeviceState s = unit->current();
  s.phase_degrees = 355.0;
  unit->set_state(s);
  // Unit and window get the same state, so the press starts from 355 and a read from the unit
  // agrees with it. Plus gives 365, sent as 5; minus then gives -5, sent as 355.
  window->apply_device_state(s);
  run([&] { cw().phase_plus_button->click(); });
  EXPECT_EQ(unit->last_command(), "set_phase_degrees 5");
  run([&] { cw().phase_minus_button->click(); });
  EXPECT_EQ(unit->last_command(), "set_phase_degrees 355");
  // Frequency "+" at the top sends the top again.
  s = unit->current();
  s.frequency_hz = 22e9;
  unit->set_state(s);
  window->apply_device_state(s);
  run([&] { cw().frequency_plus_button->click(); });
  EXPECT_EQ(unit->last_command(), "set_frequency_hz 2.2e+10");
  // Correction is added and the sum clamped.
  window->cw().power_correction.set(2.0);
  // 14 plus the correction of 2 is 16, which is above the limit, so 15 is sent.
  run([&] { cw().write_power(14.0); });
  // A shared-state publish may land after it: look for the unit's last power.
  auto calls = unit->calls();
  // Searches from the newest call backwards, so an earlier power write cannot be taken for this
  // one.
  auto power = std::find_if(calls.rbegin(), calls.rend(),
                            [](const std::string& call) { return call.rfind("set_power_dbm", 0) == 0; });
  ASSERT_NE(power, calls.rend());
  EXPECT_EQ(*power, "set_power_dbm 15");
  run([&] { cw().save_state_button->click(); });
  EXPECT_EQ(window->state().connection_status.get(), "State saved");
}

TEST_F(TaskRunnerTest, RfOffWithAConfiguredSweepStopsTheSweep) {
  DeviceState s = unit->current();
  s.rf_state = RFState::ON;
  // The sweep is only configured, not running, yet switching RF off still goes through the sweep
  // stop and sends no RF write of its own.
  s.sweep_state = SweepState::CONFIGURED;
  unit->set_state(s);
  window->apply_device_state(s);
  EXPECT_EQ(window->output().rf_button->text(), "RF ON");
  window->output().rf_button->click();
  ASSERT_TRUE(pump_until([this] { return idle() && window->state().connection_status.get() == "RF OFF"; }));
  EXPECT_EQ(count_calls("stop_sweep"), 1u);
  EXPECT_EQ(count_calls("set_rf_enabled"), 0u);
  EXPECT_EQ(window->output().rf_button->text(), "RF OFF");
}

TEST_F(TaskRunnerTest, PhaseControlsFollowPhaseMode) {
  EXPECT_FALSE(window->confirmed().phase_enabled.get());
  for (auto* b : cw().phase_controls) EXPECT_FALSE(b->isEnabled());
  // No phase write reaches the unit. (Other calls may: on a slow machine the
  // window's start-up reads and timed checks still fall within the pump.)
  const size_t before = unit->count_calls("set_phase");
  // Calls the write directly, past the disabled buttons, so the write itself has to refuse while
  // phase mode is off.
  cw().write_phase(90.0);
  pump_for(20);
  EXPECT_EQ(unit->count_calls("set_phase"), before);
}

// Steps are in MHz: 1e-05 is 10 Hz and 1e-06 is 1 Hz. The lower-case name still matches, and an
// empty model gets the finer step.
TEST(FrequencyLimits, ModelStepAndLimitChecks) {
  EXPECT_EQ(minimum_frequency_step_mhz_for_model("zyl-7420"), 1e-05);
  EXPECT_EQ(minimum_frequency_step_mhz_for_model("ZYL-7220"), 1e-06);
  EXPECT_EQ(minimum_frequency_step_mhz_for_model(""), 1e-06);
}

// Makes no window in SetUp, because each test must first set the capabilities the unit will
// report.
class LimitsTest : public WindowFixture {};

TEST_F(LimitsTest, A42GHzUnitRaisesTheSmallestStep) {
  configure_unit = [](FakeUnit& u) {
    DeviceCapabilities c;
    c.model = "ZYL-7420";
    c.minimum_frequency_hz = 20000000;
    c.maximum_frequency_hz = 42000000000;
    DeviceIdentity i;
    i.model = "ZYL-7420";
    i.serial_number = "7";
    u.set_capabilities(c, i);
  };
  WindowOptions options;
  make_window(options, false);
  // 1 Hz is below what this model allows, so connecting has to raise it to 10 Hz.
  window->cw().frequency_step.set(1e-06);
  ASSERT_TRUE(pump_until([this] { return window->state().connected && window->state().shared_gui_ready; }));
  EXPECT_EQ(window->cw().frequency_step.get(), 1e-05);
  EXPECT_EQ(window->limits().maximum_mhz, 42000.0);
}

TEST_F(LimitsTest, InvalidLimitsRejectTheConnection) {
  configure_unit = [](FakeUnit& u) {
    DeviceCapabilities c;
    c.model = "ZYL-7220";
    // The zero minimum is what makes these limits invalid; the window must refuse the unit and
    // stay disconnected.
    c.minimum_frequency_hz = 0;
    c.maximum_frequency_hz = 22000000000;
    DeviceIdentity i;
    i.model = "ZYL-7220";
    u.set_capabilities(c, i);
  };
  make_window({}, false);
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"Connection rejected|Connected device reported invalid frequency limits"});
  EXPECT_FALSE(window->state().connected);
  EXPECT_EQ(window->state().connection_status.get(), "Connection rejected");
}

}  // namespace
}  // namespace zyl::gui::testing
