// The connection lifecycle and the window-wide rules around it, on a fake unit.
#include <QHostInfo>
#include <algorithm>
#include <thread>

#include "gui/device/device_page.hpp"
#include "gui/shell/gui_log.hpp"
#include "tests/instrument/log_capture.hpp"
#include "gui/reference/reference_rules.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

class ConnectionTest : public WindowFixture {
 protected:
  // Every status text written, in order.
  void record_statuses() {
    // Retry notices are soon overwritten by the next status, so a test that read only the current
    // text could miss them.
    window->state().connection_status.observe([this](const std::string& s) { statuses.push_back(s); });
  }
  bool saw_status(const std::string& text) {
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
  }
  // Matching by prefix finds calls recorded with their arguments, such as "acquire_control"
  // followed by the host name and the role.
  size_t count_calls(const std::string& prefix) { return unit->count_calls(prefix); }
  static WindowOptions laptop_options() {
    WindowOptions laptop;
    laptop.role = WindowRole::laptop;
    // The test itself decides when the connection starts, and can prepare the unit and the window
    // before that.
    laptop.auto_connect = false;
    return laptop;
  }
  // The laptop window, connected by its operator once its start-up search
  // has ended, as an operator would: a test that ran past that search's
  // 350 ms on a slow machine would otherwise meet its "Already connected" box.
  void connect_laptop() {
    make_window(laptop_options(), false);
    finish_start_up_search_on_loopback(*window);
    // A fatal assertion returns only from the function it stands in, so a failure inside the
    // helper has to be checked for here before going on.
    if (HasFatalFailure()) return;
    window->lifecycle().connect_hardware_async();
    ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  }
  std::vector<std::string> statuses;
};

// Three attempts in all: the first and the second failure each announce a retry, 1/3 and 2/3, and
// the third ends the attempts with the reason in the status. The unit stays connected because
// stage one did succeed; only what depends on its details remains off.
TEST_F(ConnectionTest, StageTwoRetriesTwiceThenGivesUpWithControlsDisabled) {
  configure_unit = [](FakeUnit& u) {
    u.fail_hook = [](const std::string& call) {
      if (call == "initialize_safe_startup") throw instrument::CommunicationError("state read timed out");
    };
  };
  make_window({}, false);
  record_statuses();
  // The third call is counted before its failure has reached the window, so the wait also asks for
  // the tasks to be idle.
  ASSERT_TRUE(pump_until([this] { return count_calls("initialize_safe_startup") == 3 && !window->tasks().busy(); },
                         30000));
  const std::string unit_text = "Connected: ZYL-9220T S/N 100234";
  EXPECT_TRUE(saw_status(unit_text + " (retrying device sync 1/3...)"));
  EXPECT_TRUE(saw_status(unit_text + " (retrying device sync 2/3...)"));
  EXPECT_EQ(window->state().connection_status.get(),
            unit_text + " (device details unavailable: state read timed out)");
  EXPECT_EQ(window->state().device_status_text, "Connected - could not sync device state (state read timed out)");
  EXPECT_TRUE(window->state().connected);
  EXPECT_FALSE(window->state().shared_gui_ready);
  EXPECT_FALSE(window->output().rf_button->isEnabled());
  EXPECT_FALSE(window->cw().frequency_plus_button->isEnabled());
  // Unlike a failure of stage one, this one is reported in the status texts alone, without a box
  // to dismiss.
  EXPECT_TRUE(window->dialogs().open_messages().empty());
}

// A device-sync retry waiting when the operator disconnects, or connects
// another unit, must not run against the unit that replaced it (and title it
// with the old serial number).
TEST_F(ConnectionTest, AWaitingDeviceSyncRetryEndsWithItsConnection) {
  configure_unit = [](FakeUnit& u) {
    u.fail_hook = [](const std::string& call) {
      if (call == "initialize_safe_startup") throw instrument::CommunicationError("state read timed out");
    };
  };
  make_window(laptop_options(), false);
  record_statuses();
  window->lifecycle().connect_selected_device();
  // Once this text shows, the first read has failed and its retry is waiting, which is the moment
  // the disconnect has to hit.
  ASSERT_TRUE(pump_until([this] { return saw_status("Connected: ZYL-9220T S/N 100234 (retrying device sync 1/3...)"); }));
  // Connecting again puts another object into `unit`, so the old one is held here to go on reading
  // its calls.
  auto first = unit;
  window->lifecycle().disconnect_selected_device();
  // That something does not happen can only be seen by letting time pass: a surviving retry would
  // get its chance here and raise the count to 2.
  pump_for(1500);
  const auto first_calls = first->calls();
  EXPECT_EQ(std::count(first_calls.begin(), first_calls.end(), "initialize_safe_startup"), 1);
  EXPECT_EQ(window->state().connection_status.get(), "Disconnected");

  // Again, now replaced by a unit with another serial number.
  window->lifecycle().connect_selected_device();
  // The failing setup is still in place for this second unit, so it too ends up with a retry
  // waiting.
  ASSERT_TRUE(pump_until([this, first] { return unit != first && count_calls("initialize_safe_startup") == 1; }));
  auto second = unit;
  // Takes effect for the next unit that is made, not for the second one. This third unit has no
  // failure hook, so its connection completes.
  configure_unit = [](FakeUnit& u) {
    DeviceIdentity identity;
    identity.brand = "Oltrana";
    identity.model = "ZYL-7220";
    identity.serial_number = "777";
    identity.firmware_version = "V8.41";
    identity.hardware_revision = 3;
    DeviceCapabilities capabilities;
    capabilities.model = "ZYL-7220";
    capabilities.minimum_frequency_hz = 20000000;
    capabilities.maximum_frequency_hz = 22000000000;
    u.set_capabilities(capabilities, identity);
  };
  // No disconnect comes first this time: connecting over a live connection must end the waiting
  // retry as well.
  window->lifecycle().connect_selected_device();
  ASSERT_TRUE(pump_until([this, second] { return unit != second && connected_and_idle(); }));
  pump_for(1500);
  const auto second_calls = second->calls();
  // One read before the replacement and none after it. The status must carry serial number 777 at
  // the end, which a late retry of the second unit would have put back to 100234.
  EXPECT_EQ(std::count(second_calls.begin(), second_calls.end(), "initialize_safe_startup"), 1);
  EXPECT_EQ(window->state().connection_status.get(), "Connected: ZYL-9220T S/N 777");
}

TEST_F(ConnectionTest, TheDevicePageSaysWhereItConnectsWhileStageOneRuns) {
  make_window(laptop_options(), false);
  window->lifecycle().connect_selected_device();
  // Before the event loop has run stage 1's outcome.
  EXPECT_EQ(window->device().status_label->text().toStdString(), "Connecting to 127.0.0.1...");
  ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
}

// Takes the button through three states in turn: no connection, connected and idle, and connected
// with a sweep running. Each check follows an explicit refresh(), so it sees the enabled state
// worked out from the current facts.
TEST_F(ConnectionTest, MultiSessionIsUsableOnlyWhileConnectedAndUnlocked) {
  make_window(laptop_options(), false);
  auto* button = window->device().multi_session_button;
  window->refresh();
  EXPECT_FALSE(button->isEnabled()) << "not connected";
  window->lifecycle().connect_hardware_async();
  ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  window->refresh();
  EXPECT_TRUE(button->isEnabled());
  confirm_sweep_running();
  window->refresh();
  EXPECT_FALSE(button->isEnabled()) << "a sweep runs";
}

// A failure the window goes on after still leaves a trace, with its reason.
TEST_F(ConnectionTest, FailuresTheWindowGoesOnAfterAreLoggedWithTheirReason) {
  auto sink = std::make_shared<instrument::testing::CaptureSink>();
  // The logger is shared beyond this test, so the sink has to come off again. An assertion failing
  // inside connect_laptop() returns only from that helper, and the pop below is still reached.
  gui_logger()->sinks().push_back(sink);
  connect_laptop();
  // Set only after the connection is up, so that the one failing step is the release of control
  // during the disconnect.
  unit->fail_hook = [](const std::string& call) {
    if (call == "release_control") throw instrument::CommunicationError("link went away");
  };
  window->lifecycle().disconnect_selected_device();
  gui_logger()->sinks().pop_back();
  EXPECT_TRUE(sink->contains(spdlog::level::warn, "Releasing control failed: link went away"));
  EXPECT_EQ(window->state().connection_status.get(), "Disconnected") << "the disconnect went on";
}

// When the very first step fails, the window must tell the operator and drop the attempt: one box
// with the reason, the same reason in the device status, and the controls off.
TEST_F(ConnectionTest, StageOneFailureRejectsTheConnection) {
  configure_unit = [](FakeUnit& u) {
    u.fail_hook = [](const std::string& call) {
      if (call == "connect") throw instrument::CommunicationError("Could not connect to ZYL server");
    };
  };
  make_window({}, false);
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty() && !window->tasks().busy(); }));
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Connection rejected|Could not connect to ZYL server"});
  EXPECT_EQ(window->state().connection_status.get(), "Connection rejected");
  EXPECT_EQ(window->state().device_status_text, "Could not connect to ZYL server");
  EXPECT_FALSE(window->state().connected);
  // The adapter of the failed attempt is closed exactly once, and the state read of stage two is
  // never tried.
  EXPECT_EQ(count_calls("disconnect"), 1u);
  EXPECT_FALSE(window->output().rf_button->isEnabled());
  EXPECT_EQ(count_calls("initialize_safe_startup"), 0u);
}

TEST_F(ConnectionTest, ConnectedUnitShowsItsIdentityAndClientCount) {
  // The blanks around the name are there to be trimmed: the title and the status below show
  // "(Bench 4)". The count of 3 becomes "3 devices connected".
  configure_unit = [](FakeUnit& u) { u.device_info = {{"unit_name", "  Bench 4 "}, {"controller_count", 3}}; };
  connect_laptop();
  EXPECT_EQ(window->windowTitle(), "Maroth Series GUI - ZYL-9220T S/N 100234 (Bench 4)");
  EXPECT_EQ(window->state().device_status_text,
            "Connected to ZYL-9220T S/N 100234 (Bench 4) FW V8.41 at 127.0.0.1 (3 devices connected)");
  EXPECT_EQ(window->unit_info().device_serial_text.get(), "Serial: 100234");
  EXPECT_EQ(window->unit_info().device_firmware_text.get(), "FW: V8.41");
  EXPECT_EQ(window->unit_info().device_hardware_text.get(), "HW: Rev 3");
  EXPECT_EQ(count_calls("acquire_control"), 1u);
}

// An empty field and a missing identity both show "--", so the labels keep their form whatever the
// unit reports.
TEST(IdentityTexts, PlaceholdersAndRevision) {
  DeviceIdentity identity;
  identity.serial_number = "7";
  identity.firmware_version = "";
  identity.hardware_revision = 12;
  auto texts = identity_texts(identity);
  EXPECT_EQ(texts.serial, "Serial: 7");
  EXPECT_EQ(texts.firmware, "FW: --");
  EXPECT_EQ(texts.hardware, "HW: Rev 12");
  auto none = identity_texts(std::nullopt);
  EXPECT_EQ(none.serial + none.firmware + none.hardware, "Serial: --FW: --HW: --");
}

// Both windows end with "disconnect", but only the laptop has control to hand back. The touch
// screen must not call release_control at all.
TEST_F(ConnectionTest, ClosingTheTouchScreenOnlyDisconnectsTheLaptopReleasesFirst) {
  make_window();
  // Keeps the first unit readable after its window has closed and a second window has brought its
  // own unit.
  auto touch = unit;
  window->close();
  auto calls = touch->calls();
  EXPECT_EQ(calls.back(), "disconnect");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "release_control"), 0);
  window.reset();

  connect_laptop();
  window->close();
  calls = unit->calls();
  ASSERT_GE(calls.size(), 2u);
  // The order matters: control has to be released while the connection still exists, so the
  // release is the last call but one.
  EXPECT_EQ(calls[calls.size() - 2], "release_control");
  EXPECT_EQ(calls.back(), "disconnect");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "acquire_control " + QHostInfo::localHostName().toStdString() + " laptop"),
            calls.end());
}

TEST_F(ConnectionTest, ARefreshThatFailsSaysSoAndLeavesTheControlsOff) {
  make_window();
  // The first connection is already up here, so only the refresh meets the failure.
  unit->fail_hook = [](const std::string& call) {
    if (call == "reconnect_hardware") throw instrument::CommunicationError("serial port is gone");
  };
  window->lifecycle().reconnect_hardware_from_gui();
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty() && !window->tasks().busy(); }));
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"Refresh failed|Could not reconnect to the ZYL over USB.\n\nserial port is gone"});
  // After a failed refresh the last confirmed output state can no longer be relied on, so the
  // window claims neither on nor off and locks the RF button.
  EXPECT_EQ(window->state().connection_status.get(), "RF STATE UNKNOWN");
  EXPECT_FALSE(window->state().connected);
  EXPECT_FALSE(window->output().rf_button->isEnabled());
}

TEST_F(ConnectionTest, LostLinkIsShownAtOnceAndAGreetingBringsTheUnitBack) {
  make_window();
  // The output is switched on before the loss so that "RF ON" at the end differs from a default
  // and from the unknown text shown in between.
  DeviceState on = unit->current();
  on.rf_state = RFState::ON;
  unit->push_state(on);
  ASSERT_TRUE(pump_until([this] { return window->output().rf_button->text() == "RF ON"; }));

  // The event is raised on a thread other than the window's, and the loss must still reach the
  // widgets. join() makes sure it has been raised before the wait begins.
  std::thread([this] { unit->push_link_event(LinkEvent::lost); }).join();
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  EXPECT_EQ(window->state().connection_status.get(), "RF STATE UNKNOWN");
  EXPECT_EQ(window->output().rf_button->text(), OutputBar::RF_UNKNOWN_TEXT) << "neither a stale RF ON nor RF OFF";
  EXPECT_FALSE(window->output().rf_button->isEnabled());
  EXPECT_FALSE(window->cw().power_plus_button->isEnabled());
  EXPECT_TRUE(window->dialogs().open_messages().empty()) << "no box for a loss nobody caused";

  // Counted relative to this point because connecting has already read the state; the greeting
  // must add exactly one read.
  const std::size_t reads = count_calls("initialize_safe_startup");
  std::thread([this] { unit->push_link_event(LinkEvent::hello); }).join();
  ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  EXPECT_EQ(count_calls("initialize_safe_startup"), reads + 1);
  EXPECT_EQ(count_calls("reconnect_hardware"), 0u) << "a server that greets has verified its module itself";
  EXPECT_EQ(window->state().connection_status.get(), "ZYL Connection Refreshed");
  EXPECT_EQ(window->output().rf_button->text(), "RF ON") << "what the unit confirms, read back";
  EXPECT_TRUE(window->output().rf_button->isEnabled());
}

// A server that greets without a verified module (one that could not open
// it at its start) refuses the state read: then the window asks it to open
// and verify the module, as Refresh ZYL Connection does.
TEST_F(ConnectionTest, AGreetingWithoutAVerifiedModuleHasTheServerVerifyIt) {
  make_window();
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  // The hook refuses this read until the end of the test, so the regained connection can only come
  // from reconnect_hardware.
  unit->fail_hook = [](const std::string& call) {
    if (call == "initialize_safe_startup") throw instrument::UnsafeStateError("A verified device connection is required");
  };
  unit->push_link_event(LinkEvent::hello);
  ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  EXPECT_EQ(count_calls("reconnect_hardware"), 1u);
  EXPECT_EQ(window->state().connection_status.get(), "ZYL Connection Refreshed");
  EXPECT_TRUE(window->output().rf_button->isEnabled());
}

// With the link itself gone, a greeting is not enough for the laptop: it must neither reconnect
// nor show itself connected until its operator acts.
TEST_F(ConnectionTest, TheLaptopWaitsForItsOperatorAfterALoss) {
  connect_laptop();
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  unit->push_link_event(LinkEvent::hello);
  // Gives an unwanted reconnect time to show itself before its absence is checked.
  pump_for(100);
  EXPECT_EQ(count_calls("reconnect_hardware"), 0u);
  EXPECT_FALSE(window->state().connected);
}

// Only the module was lost: the connection, and the laptop's control, lasted,
// so the laptop reads the unit back in when the server has it again. A lost
// connection after that is the operator's to mend again.
TEST_F(ConnectionTest, TheLaptopComesBackByItselfWhenOnlyTheModuleWasLost) {
  connect_laptop();
  unit->push_link_event(LinkEvent::module_lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  EXPECT_EQ(window->state().connection_status.get(), "RF STATE UNKNOWN");
  // The baseline for both halves: the greeting after the module loss adds one read, and the
  // greeting after the lost link must leave the count there.
  const std::size_t reads = count_calls("initialize_safe_startup");
  unit->push_link_event(LinkEvent::hello);
  ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  EXPECT_EQ(count_calls("initialize_safe_startup"), reads + 1);
  EXPECT_EQ(count_calls("reconnect_hardware"), 0u);

  // The second event turns the module loss into a lost link, and it is the later, graver loss that
  // decides what the next greeting may do.
  unit->push_link_event(LinkEvent::module_lost);
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  unit->push_link_event(LinkEvent::hello);
  pump_for(100);
  EXPECT_EQ(count_calls("initialize_safe_startup"), reads + 1);
  EXPECT_EQ(count_calls("reconnect_hardware"), 0u);
  EXPECT_FALSE(window->state().connected);
}

TEST_F(ConnectionTest, TheLaptopTakesControlAgainWhenItReconnectsByItself) {
  connect_laptop();
  ASSERT_EQ(count_calls("acquire_control"), 1u);
  auto& lifecycle = window->lifecycle();
  // Short delays keep the test quick, and they also make further attempts show up within the brief
  // wait at its end.
  lifecycle.first_reconnect_delay_ms = 2;
  lifecycle.reconnect_interval_ms = 1;

  // The unit reboots after an update: the connection drops and the laptop
  // comes back by itself (the window starts reconnecting as soon as it sees
  // the loss), taking control again as a fresh connect does.
  window->set_software_update_in_progress(true);
  unit->push_link_event(LinkEvent::lost);
  // Waiting for the count as well as the connection matters: just after the event the window may
  // still count as connected and idle.
  ASSERT_TRUE(pump_until([this] { return count_calls("reconnect_hardware") == 1u && connected_and_idle(); }));
  EXPECT_EQ(count_calls("acquire_control"), 2u);

  // A refresh over a connection that never dropped keeps the control it has.
  window->lifecycle().reconnect_hardware_from_gui(false);
  ASSERT_TRUE(pump_until([this] { return connected_and_idle() && count_calls("reconnect_hardware") == 2u; }));
  // Still 2: one from the first connect and one from the reconnect after the loss. The refresh
  // adds none.
  EXPECT_EQ(count_calls("acquire_control"), 2u);

  // Meanwhile another computer took the unit: the laptop says so, stays
  // disconnected and stops trying.
  unit->fail_hook = [](const std::string& call) {
    // Compares the beginning only, since the recorded call goes on with the host name and the
    // role.
    if (call.rfind("acquire_control", 0) == 0) throw instrument::CommunicationError("Unit is controlled by bench-pc");
  };
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !messages(*window).empty(); }));
  // Exactly one box may be open, however short the retry interval; the check also guards the index
  // used next.
  ASSERT_EQ(messages(*window).size(), 1u);
  EXPECT_EQ(messages(*window)[0],
            "Refresh failed|The unit is back, but this laptop could not take control of it again.\n\n"
            "Unit is controlled by bench-pc");
  EXPECT_FALSE(window->state().connected);
  EXPECT_GE(count_calls("disconnect"), 1u);
  // At an interval of 1 ms, a laptop that kept trying would raise this count during the 50 ms that
  // follow.
  std::size_t tries = count_calls("reconnect_hardware");
  pump_for(50);
  EXPECT_EQ(count_calls("reconnect_hardware"), tries);
}

TEST_F(ConnectionTest, PhaseControlsStayOffAfterALostLink) {
  make_window();
  // Phase is switched on first so that the controls are enabled. Without that, finding them
  // disabled after the loss would prove nothing.
  window->cw().toggle_phase();
  ASSERT_TRUE(pump_until([this] { return window->confirmed().phase_enabled.get() && !window->tasks().busy(); }));
  for (auto* b : window->cw().phase_controls) EXPECT_TRUE(b->isEnabled());
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  // An explicit refresh must not bring the controls back on the strength of the phase state
  // confirmed before the loss.
  window->refresh();
  for (auto* b : window->cw().phase_controls) EXPECT_FALSE(b->isEnabled());
  EXPECT_FALSE(window->cw().phase_toggle->isEnabled());
}

// Sets pushes from another thread against twenty replacements of the adapter, then checks that the
// replaced one has no more say in what the window shows.
TEST_F(ConnectionTest, SharedStatePushedWhileTheAdapterIsReplaced) {
  make_window();
  // The pusher thread goes on using this unit after the window has let go of it, so the test holds
  // its own reference.
  auto old_unit = unit;
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) old_unit->push_shared_state({{"ui", {{"current_page", "CW"}}}});
  });
  for (int i = 0; i < 20; ++i) {
    window->replace_unit("127.0.0.1", 8765);
    // Lets events already queued run between two replacements, so that pushes are also handled
    // while the adapter changes.
    QApplication::processEvents();
  }
  stop = true;
  // The thread uses `stop` and `old_unit` by reference, so it has to end before they go out of
  // scope.
  pusher.join();
  pump_for(20);
  EXPECT_NE(window->unit(), old_unit);

  // What the replaced adapter still says is not the unit's confirmed state.
  DeviceState stale = old_unit->current();
  // A value unlike the one on display: if the stale state got through, the button would read 5 GHz
  // and not 1 GHz.
  stale.frequency_hz = 5e9;
  old_unit->push_state(stale);
  pump_for(20);
  EXPECT_EQ(window->cw().frequency_value_button->text(), "1 GHz");
}

// --- the reference rule ---------------------------------------------------------

TEST(ReferenceRules, ModeAndStatusToLabelSafetyAndDisplay) {
  // Safe and locked are separate answers. INT with UNLOCK is safe although it is not locked, while
  // EXT with UNLOCK is neither. The row " auto " shows that blanks and case in the mode do not
  // matter, and the last row that an empty mode is labelled as internal and an empty status reads
  // as unknown.
  struct Case {
    const char* mode;
    const char* status;
    bool safe;
    const char* label;
    const char* text;
    bool locked;
  } cases[] = {
      {"EXT", "EXTLOCK", true, "External 10 MHz", "External Lock", true},
      {"EXT", "UNLOCK", false, "External 10 MHz", "Error: Unlocked. Reconnect ZYL.", false},
      {"OFF", "DIRECT100", false, "Unsupported 100 MHz", "Error: Direct100. Reconnect ZYL.", false},
      {"AUTO", "EXTLOCK", true, "External 10 MHz", "External Lock", true},
      {"AUTO", "INTLOCK", true, "Internal Reference", "Internal Lock", true},
      {"AUTO", "DIRECT100", false, "Internal Reference", "Error: Direct100. Reconnect ZYL.", false},
      {" auto ", "missing", false, "Internal Reference", "Error: Missing. Reconnect ZYL.", false},
      {"INT", "INTLOCK", true, "Internal Reference", "Internal Lock", true},
      {"INT", "UNLOCK", true, "Internal Reference", "Error: Unlocked. Reconnect ZYL.", false},
      {"FREE", "FREE", true, "Free Running", "Free Running", true},
      {"", "", true, "Internal Reference", "Error: Unknown. Reconnect ZYL.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.status);
    EXPECT_EQ(reference_state_is_display_safe(c.mode, c.status), c.safe);
    EXPECT_EQ(reference_label_from_state(c.mode, c.status), c.label);
    auto display = reference_status_display(c.status);
    EXPECT_EQ(display.text, c.text);
    EXPECT_EQ(display.locked, c.locked);
  }
  EXPECT_EQ(reference_status_display("--").text, "Error: --. Reconnect ZYL.");
}

TEST_F(ConnectionTest, ConfirmedReferenceDrivesTheStatusText) {
  make_window();
  struct Case {
    const char* mode;
    const char* status;
    bool unlocked;
  } cases[] = {{"INT", "INTLOCK", false}, {"FREE", "FREE", false}, {"OFF", "DIRECT100", true},
               {"EXT", "INTLOCK", true},  {"AUTO", "INTLOCK", false}, {"AUTO", "UNLOCK", true}};
  for (const auto& c : cases) {
    // Puts a neutral text back before each row; otherwise "Reference unlocked" left by one row
    // could pass for the result of the next.
    window->set_status("Connected");
    DeviceState s = unit->current();
    s.reference_mode = c.mode;
    s.reference_status = c.status;
    window->apply_device_state(s);
    EXPECT_EQ(window->state().connection_status.get() == "Reference unlocked", c.unlocked)
        << c.mode << "/" << c.status;
    // This line follows the status alone, whatever the mode: for EXT with INTLOCK it reads
    // "Status: Internal Lock" while the connection status says "Reference unlocked".
    EXPECT_EQ(window->reference().reference_status_text.get(),
              "Status: " + reference_status_display(c.status).text);
  }
}

}  // namespace
}  // namespace zyl::gui::testing
