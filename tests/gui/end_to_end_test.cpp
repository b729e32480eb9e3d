// The window against a simulated unit served on a loopback port.
#include <QAbstractButton>
#include <map>

#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/gui/loopback_server.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// Runs the whole path for each test: a widget press goes through the window's task queue to a
// server on a loopback port and on to a simulated unit. Tests act on the widgets, pump Qt events
// until the queue is empty, then compare what the window shows with what the unit itself holds.
// Each test gets a new unit, server and window, so a rejected command or a raised temperature
// can't carry over.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    sim = sim::make_simulated_unit();
    // The server has to be running before the window's options are filled in, because its port is
    // read from it.
    server = start_loopback_server(sim);
    WindowOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = server->port();
    WindowServices services;
    services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
    window = std::make_unique<RFSignalGenerator>(options, services);
    window->show();
    // All three conditions matter: a press made while the connect work is still running would be
    // queued behind it or change its outcome. If this assertion fails, the test body is skipped
    // but TearDown still runs.
    ASSERT_TRUE(pump_until([this] { return window->state().connected && window->state().shared_gui_ready && idle(); }, 15000))
        << window->state().connection_status.get();
  }
  // The window goes first, while the server can still answer it. The lost-link test has already
  // stopped the server, so stop() is called a second time there.
  void TearDown() override {
    window->close();
    window.reset();
    server->stop();
    QApplication::processEvents();
  }
  // A running task and a waiting one are separate states, so both are asked; a press counts as
  // finished only when neither is left.
  bool idle() { return !window->tasks().busy() && !window->tasks().has_pending(); }
  CwPage& cw() { return window->cw(); }
  // Read from the simulated controller, not from the window's confirmed copy, so a display that
  // agrees only with itself is caught.
  double unit_frequency_hz() { return sim.controller->state()->frequency_hz; }

  QTemporaryDir dir;
  // Declared ahead of the server and the window, so it is destroyed after them.
  sim::SimulatedUnit sim;
  std::unique_ptr<server::ZYLHardwareServer> server;
  std::unique_ptr<RFSignalGenerator> window;
};

TEST_F(EndToEndTest, KeypadValueReachesTheUnitAndOnlyTheConfirmedValueIsShown) {
  EXPECT_EQ(window->state().connection_status.get().rfind("Connected: ZYL-9220T S/N ", 0), 0u);
  QString before = cw().frequency_value_button->text();
  cw().frequency_value_button->click();
  auto* pad = window->dialogs().keypad();
  ASSERT_NE(pad, nullptr);
  for (PanelKey k : {PanelKey::digit_2, PanelKey::digit_4, PanelKey::digit_5, PanelKey::digit_0, PanelKey::point,
                     PanelKey::digit_5}) {
    pad->handle_physical_key(k);
  }
  // The unit key also applies the entry and closes the keypad: 2450.5 becomes 2450500000 Hz at the
  // unit and "2.4505 GHz" on the button.
  pad->handle_physical_key(PanelKey::m_u);
  EXPECT_EQ(window->dialogs().keypad(), nullptr);
  // The test pumps no events between the key and this check; pumping first could let the reply in
  // and make the comparison meaningless.
  EXPECT_EQ(cw().frequency_value_button->text(), before) << "nothing shown before the unit confirmed";
  ASSERT_TRUE(pump_until([this] { return idle() && window->state().connection_status.get() == "Frequency updated"; }));
  EXPECT_EQ(cw().frequency_value_button->text(), "2.4505 GHz");
  EXPECT_DOUBLE_EQ(unit_frequency_hz(), 2450.5e6);
}

TEST_F(EndToEndTest, TypedValuesReachTheUnitExactly) {
  // 4221.503051 MHz times 1e6 is not a whole number in binary; the unit keeps
  // whole hertz and would refuse the fraction.
  cw().frequency_value_button->click();
  auto* pad = window->dialogs().keypad();
  ASSERT_NE(pad, nullptr);
  pad->set_text("4221.503051");
  pad->apply_with_unit("MHz");
  ASSERT_TRUE(pump_until([this] { return idle() && window->state().connection_status.get() == "Frequency updated"; }))
      << messages(*window).size();
  EXPECT_EQ(cw().frequency_value_button->text(), "4.221503051 GHz");
  // Compared exactly on purpose: EXPECT_DOUBLE_EQ accepts a difference of 4 ULPs, about 0.000002
  // Hz at this size, and could let through the very fraction this test is about.
  EXPECT_EQ(unit_frequency_hz(), 4221503051.0);

  // A correction of 2 dB: the operator's 10 dBm is 12 dBm at the unit.
  cw().correction_button->click();
  window->dialogs().keypad()->set_text("2");
  window->dialogs().keypad()->apply();
  ASSERT_TRUE(pump_until([this] { return idle(); }));
  cw().power_value_button->click();
  window->dialogs().keypad()->set_text("10");
  window->dialogs().keypad()->apply();
  ASSERT_TRUE(pump_until([this] { return idle() && window->state().connection_status.get() == "Power updated"; }));
  EXPECT_EQ(sim.controller->state()->power_dbm, 12.0);
  EXPECT_EQ(cw().power_value_button->text(), "10 dBm");
  // Three steps of 0.25 dB take the unit from 12 to 12.75 and the display from 10 to 10.75. If the
  // 2 dB correction were added again at each step, the unit would end at 18.75.
  for (int i = 0; i < 3; ++i) {
    // The previous write left "Power updated" in the status, so it is cleared to make the wait
    // depend on this click's own result.
    window->set_status("");
    cw().power_plus_button->click();
    ASSERT_TRUE(pump_until([this] { return idle() && window->state().connection_status.get() == "Power updated"; }));
  }
  EXPECT_EQ(sim.controller->state()->power_dbm, 12.75) << "each step moves the output by the step alone";
  EXPECT_EQ(cw().power_value_button->text(), "10.75 dBm");
  EXPECT_TRUE(window->dialogs().open_messages().empty());
}

TEST_F(EndToEndTest, RejectedWriteNamesTheReasonAndKeepsTheDisplay) {
  sim.instrument->reject_command("FREQ:CW");
  QString before = cw().frequency_value_button->text();
  cw().write_frequency(1500.0);
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  auto box = messages(*window)[0];
  EXPECT_EQ(box.rfind("Hardware communication error|Unable to set frequency:\n", 0), 0u) << box;
  // The prefix is fixed but the reason's wording is left open; the box only has to hold something
  // after the line break.
  EXPECT_GT(box.size(), std::string("Hardware communication error|Unable to set frequency:\n").size());
  EXPECT_EQ(window->state().connection_status.get(), "Command rejected");
  EXPECT_EQ(cw().frequency_value_button->text(), before);
  // A refused command is not a lost link, so the controls stay usable.
  EXPECT_TRUE(window->output().rf_button->isEnabled());
}

TEST_F(EndToEndTest, SecondAndThirdPressLeaveOnlyTheLastQueued) {
  double power_before = window->confirmed().power_dbm.get();
  double frequency_before = window->confirmed().frequency_mhz.get();
  cw().frequency_plus_button->click();  // starts at once
  cw().power_plus_button->click();      // queued
  EXPECT_EQ(window->state().connection_status.get(), "Queued");
  cw().power_minus_button->click();  // replaces it
  EXPECT_EQ(window->state().connection_status.get(), "Queued");
  // Both power presses carry this same name, so it can't tell which one is waiting; the final
  // power does. Plus alone would give +0.25, both together no change, and minus alone gives -0.25.
  EXPECT_EQ(window->tasks().pending_action(), "set power");
  ASSERT_TRUE(pump_until([&] { return idle() && window->state().connection_status.get() == "Power updated"; }));
  EXPECT_DOUBLE_EQ(window->confirmed().frequency_mhz.get(), frequency_before + 1.0);
  EXPECT_DOUBLE_EQ(window->confirmed().power_dbm.get(), power_before - 0.25) << "the dropped press never reached the unit";
  EXPECT_DOUBLE_EQ(sim.controller->state()->power_dbm, power_before - 0.25);
}

TEST_F(EndToEndTest, RfOnRefusedByASafetyRuleSaysWhy) {
  sim.instrument->set_temperature_c(75.0);
  window->output().rf_button->click();
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  auto box = messages(*window)[0];
  EXPECT_EQ(box.rfind("Hardware communication error|Unable to change RF output:\n", 0), 0u) << box;
  // The first letter is left out so that either capitalisation matches.
  EXPECT_NE(box.find("emperature"), std::string::npos) << box;
  EXPECT_EQ(window->output().rf_button->text(), "RF OFF");
  EXPECT_EQ(sim.controller->state()->rf_state, instrument::RFState::OFF);
  EXPECT_EQ(window->state().connection_status.get(), "Command rejected");
}

TEST_F(EndToEndTest, LostLinkGivesRfStateUnknownAndDisabledControls) {
  server->stop();
  // Pressed before the window has handled any event of the loss: the button
  // still works and the press fails on the link. (Once the loss is handled
  // the controls are off and a press sends nothing.)
  ASSERT_TRUE(cw().power_plus_button->isEnabled());
  cw().power_plus_button->click();
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty() && idle(); }, 15000));
  // Waited for separately from the message box, as the failed press and the link flag need not
  // show up in the same pass of events.
  ASSERT_TRUE(pump_until([this] { return !window->link_status()->available.load(); }, 10000));
  EXPECT_EQ(window->state().connection_status.get(), "RF STATE UNKNOWN");
  EXPECT_FALSE(window->state().connected);
  EXPECT_FALSE(window->output().rf_button->isEnabled());
  EXPECT_FALSE(cw().power_plus_button->isEnabled());
  EXPECT_EQ(messages(*window)[0].rfind("Hardware communication error|Unable to set power:\n", 0), 0u);
}

TEST_F(EndToEndTest, RefreshZylConnectionReadsTheUnitAgain) {
  window->lifecycle().reconnect_hardware_from_gui();
  ASSERT_TRUE(pump_until([this] { return idle() && window->state().connection_status.get() == "ZYL Connection Refreshed"; },
                         15000));
  EXPECT_TRUE(window->state().connected);
  EXPECT_TRUE(window->output().rf_button->isEnabled());
}

// Every connect reads the module once: a second state read (or a settings
// read asked twice) would lengthen what the operator waits for by its
// commands' spacing. The server reads the module on every request here, so
// a read the window asks for twice reaches the module twice.
TEST(ConnectTraffic, EachConnectAsksTheModuleEachThingOnce) {
  ensure_app();
  // The two roles connect by different routes: the touch screen by itself at start-up, the laptop
  // through its Connect button. Each pass builds its own unit, server and window, so the counts
  // don't mix.
  for (const WindowRole role : {WindowRole::unit_screen, WindowRole::laptop}) {
    SCOPED_TRACE(role == WindowRole::laptop ? "laptop" : "touch screen");
    auto sim = sim::make_simulated_unit();
    server::HardwareServerOptions server_options;
    // Port 0 lets the system pick a free port, which is known only after start().
    server_options.port = 0;
    server_options.discovery = false;
    server_options.state_max_age_seconds = 0.0;
    server::ZYLHardwareServer server(sim.served, server_options);
    server.start();
    // Taken after the server has started and before the window exists, so commands sent up to here
    // are left out of the count.
    const std::size_t before = sim.instrument->received_count();

    QTemporaryDir dir;
    WindowOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = server.port();
    options.role = role;
    options.auto_connect = role == WindowRole::unit_screen;
    WindowServices services;
    services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
    RFSignalGenerator window(options, services);
    window.show();
    // findChild gives null while no widget has that name, which is why the wait for the controls
    // tests plus before using it.
    auto button = [&window](const char* name) { return window.findChild<QAbstractButton*>(name); };
    if (role == WindowRole::laptop) {
      // Connect, once the start-up search has listed the unit.
      pump_for(400);
      ASSERT_TRUE(pump_until([&] {
        return button("device_search_button")->isEnabled() && button("device_connect_button")->isEnabled();
      }));
      button("device_connect_button")->click();
    }
    ASSERT_TRUE(pump_until([&] {
      auto* plus = button("frequency_plus_button");
      return plus && plus->isEnabled() && button("rf_button")->isEnabled();
    }));
    pump_for(300);  // a read asked for after the controls came on counts too

    // Counted by the full command line, so "FREQ:CW?" sent twice gives 2 and fails under its own
    // name, while a query and a write of the same setting are counted apart.
    std::map<std::string, int> sent;
    for (const auto& command : sim.instrument->received_since(before)) ++sent[command.line];
    // Without this check an empty record would pass, since the loop below would have nothing to
    // compare.
    EXPECT_GT(sent.count("FREQ:CW?"), 0u) << "the connect reads the module";
    for (const auto& [line, times] : sent) EXPECT_EQ(times, 1) << line;
    window.close();
    server.stop();
  }
}

}  // namespace
}  // namespace zyl::gui::testing
