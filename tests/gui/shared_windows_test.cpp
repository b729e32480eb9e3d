// Two windows of one simulated unit: the unit's own screen and a laptop.
#include <QHostInfo>

#include "gui/about/sound_switch.hpp"
#include "gui/device/network_unit_controller.hpp"
#include "gui/device/device_page.hpp"
#include "gui/shared_state/shared_gui_sync.hpp"
#include "sim/link/fake_usb_bridge.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/gui/loopback_server.hpp"
#include "tests/gui/counting_unit.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// How long a shared setting may take to show on the other window.
constexpr int SHARED_WITHIN_MS = 500;

// Runs two or three real GUI windows against one simulated unit, through a server on the loopback
// address, and checks that what happens in one window reaches the others. SetUp brings up the
// server, then the unit's own screen, then a laptop, and waits until each is ready. A test acts on
// one window and polls the other, because changes travel through the server and arrive only while
// the event loop is pumped. The USB test at the end uses none of this fixture and builds its own
// server, bridge and window.
class SharedWindowsTest : public ::testing::Test {
 protected:
  // An empty window means the client was not created. `second` stays that way unless a test fills
  // it, so code that loops over all clients has to check the pointer.
  struct Client {
    std::unique_ptr<RFSignalGenerator> window;
  };

  // The order matters: widgets need the application object, and make_client reads the port of a
  // server that is already running. The touch screen is fully ready before the laptop starts to
  // connect.
  void SetUp() override {
    ensure_app();
    sim = sim::make_simulated_unit();
    server = start_loopback_server(sim);
    touch = make_client(false);
    // The touch window connects by itself, so waiting is enough here, while the laptop needs an
    // explicit connect_laptop. On a timeout the connection status is printed to show where it got
    // stuck.
    ASSERT_TRUE(pump_until([this] { return ready(touch); }, 15000)) << touch.window->state().connection_status.get();
    laptop = make_client(true);
    connect_laptop(laptop);
    ASSERT_TRUE(pump_until([this] { return ready(laptop); }, 15000)) << laptop.window->state().connection_status.get();
  }
  // Also runs when an assertion in SetUp failed, so a window may not exist. The windows go first,
  // while the server they talk to is still running; the last call handles events that are still
  // queued.
  void TearDown() override {
    for (auto* c : {&touch, &laptop, &second}) {
      if (c->window) {
        close_messages(*c->window);
        c->window->close();
        c->window.reset();
      }
    }
    server->stop();
    QApplication::processEvents();
  }

  // Builds and shows a window but does not wait for it. Callers pump until the state they need is
  // reached.
  Client make_client(bool is_laptop) {
    Client c;
    WindowOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = server->port();
    options.role = is_laptop ? WindowRole::laptop : WindowRole::unit_screen;
    // A laptop starts unconnected, so a test can look at its device page first or choose the
    // moment it asks for control.
    options.auto_connect = !is_laptop;
    WindowServices services;
    // The two roles keep their saved sweeps apart; a second laptop shares the directory of the
    // first.
    services.saved_sweep_dir = dir.filePath(is_laptop ? "laptop" : "touch").toStdString();
    // The laptop builds a new adapter for every connection: the holder
    // always has the latest.
    auto holder = std::make_shared<std::shared_ptr<CountingUnit>>();
    // The lambda holds its own reference to the holder, so the slot stays valid for as long as
    // either the window's services or the units_ map needs it.
    services.make_controller = [holder](const std::string& host, int port,
                                        std::shared_ptr<NetworkConnectionStatus> connection) {
      *holder = std::make_shared<CountingUnit>(default_controller_factory()(host, port, std::move(connection)));
      // Window and holder share ownership of the adapter. The slot is empty until the window makes
      // its first connection.
      return *holder;
    };
    c.window = std::make_unique<RFSignalGenerator>(options, services);
    c.window->show();
    units_[c.window.get()] = holder;
    return c;
  }
  // The adapter the window uses now (the laptop builds one per connection).
  CountingUnit& unit_of(const Client& c) { return **units_[c.window.get()]; }

  // Fills in the address directly instead of picking a discovered entry, then starts the
  // connection. The outcome, accepted or rejected, has to be awaited by the caller.
  void connect_laptop(Client& c) {
    c.window->device().picker().server_host.set("127.0.0.1");
    c.window->device().picker().server_port.set(std::to_string(server->port()));
    c.window->lifecycle().connect_selected_device();
  }
  bool idle(const Client& c) { return !c.window->tasks().busy() && !c.window->tasks().has_pending(); }
  // Being connected is not enough: the shared state must have arrived, no task may be running or
  // queued, and no shared update may be under way. Otherwise start-up traffic could mix with what
  // a test is about to measure.
  bool ready(const Client& c) {
    return c.window->state().connected && c.window->state().shared_gui_ready && idle(c) &&
           !c.window->shared_sync().update_in_flight();
  }
  // The label under which the server lists a laptop of this machine as owner. On a host called
  // "bench" it is "bench laptop".
  std::string laptop_label() { return QHostInfo::localHostName().toStdString() + " laptop"; }

  // Waits for the condition; returns the milliseconds it took.
  qint64 time_until(const std::function<bool()>& done) {
    // A timeout is recorded without leaving the function, as a value must be returned. The result
    // is then at least about 10000, so a caller's limit of 500 ms fails as well.
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(pump_until(done, 10000));
    return timer.elapsed();
  }
  // Lets two periodic checks of both windows pass: long enough for any
  // echo to be sent.
  void let_checks_pass() { pump_for(3 * SharedGuiSync::CHECK_INTERVAL_MS); }

  // Members are destroyed in reverse order: adapters and windows before the server, the server
  // before the simulated unit, and the directory last.
  QTemporaryDir dir;
  sim::SimulatedUnit sim;
  std::unique_ptr<server::ZYLHardwareServer> server;
  Client touch, laptop, second;
  // Keyed by the window's address. The entries keep the last adapter of each window alive after
  // the window itself is gone.
  std::map<RFSignalGenerator*, std::shared_ptr<std::shared_ptr<CountingUnit>>> units_;
};

TEST_F(SharedWindowsTest, SettingsOfOneWindowShowOnTheOtherAndAreNotSentBack) {
  // Lets leftovers of the connection phase go out first, so that the two counts below are a steady
  // baseline.
  let_checks_pass();
  std::size_t touch_before = unit_of(touch).publish_count();
  std::size_t laptop_before = unit_of(laptop).publish_count();

  // A CW step on the unit's screen, in a burst of writes: one publish.
  touch.window->cw().power_step.set(1.0);
  // The event loop does not run between the two writes, so 1.0 is replaced before anything can be
  // sent and the single publish carries 1.5.
  touch.window->cw().power_step.set(1.5);
  qint64 elapsed = time_until([this] { return laptop.window->cw().power_step.get() == 1.5; });
  EXPECT_LT(elapsed, SHARED_WITHIN_MS);
  EXPECT_EQ(laptop.window->cw().power_step_button->text(), "Step  1.5 dB");

  // The sound switch on the laptop.
  bool buzzer_before = touch.window->sound().buzzer_enabled.get();
  QElapsedTimer since_change;
  // The clock starts when the laptop's own value changes, not at the click, so the time the
  // button's command takes is not charged to the sharing limit.
  laptop.window->sound().buzzer_enabled.observe([&since_change](const bool&) { since_change.start(); });
  laptop.window->sound().sound_toggle_button->click();
  EXPECT_TRUE(pump_until([this, buzzer_before] { return laptop.window->sound().buzzer_enabled.get() != buzzer_before; }));
  EXPECT_TRUE(pump_until([this, buzzer_before] { return touch.window->sound().buzzer_enabled.get() != buzzer_before; }));
  EXPECT_LT(since_change.elapsed(), SHARED_WITHIN_MS);
  // The button names what a press would do next: if the buzzer was on before, it is off now and
  // the text is "Unmute".
  EXPECT_EQ(touch.window->sound().sound_toggle_button->text(), buzzer_before ? "Unmute" : "Mute");

  // The page shown on the laptop.
  laptop.window->nav_button(Page::reference)->click();
  elapsed = time_until([this] { return touch.window->current_page() == Page::reference; });
  EXPECT_LT(elapsed, SHARED_WITHIN_MS);

  let_checks_pass();
  // The counts are compared only after further checks have passed. A window that sent a received
  // value back would show up here as an extra publish.
  auto touch_sent = unit_of(touch).publishes();
  auto laptop_sent = unit_of(laptop).publishes();
  ASSERT_EQ(touch_sent.size(), touch_before + 1) << "the touch screen publishes its step once and echoes nothing";
  EXPECT_EQ(touch_sent.back()["cw"]["power_step_db"], 1.5);
  // This must hold before the entries are indexed. With laptop_before at 3, for example, the size
  // must be 5, the sound switch is entry 3 and the page entry 4.
  ASSERT_EQ(laptop_sent.size(), laptop_before + 2) << "the laptop publishes the sound switch and the page, nothing else";
  EXPECT_TRUE(laptop_sent[laptop_before]["ui"].contains("buzzer_enabled"));
  EXPECT_EQ(laptop_sent[laptop_before + 1]["ui"]["current_page"], "REFERENCE");
  EXPECT_EQ(server->shared_gui_state()["cw"]["power_step_db"], 1.5);
}

TEST_F(SharedWindowsTest, LaptopHoldsControlWhileConnectedAndReleasesIt) {
  auto control = server->control_status();
  EXPECT_FALSE(control["available"].get<bool>());
  EXPECT_EQ(control["owner_label"], laptop_label());
  // rfind with position 0 matches only at the start of the title, so this is a prefix check that
  // leaves the serial number open.
  EXPECT_EQ(laptop.window->windowTitle().toStdString().rfind("Maroth Series GUI - ZYL-9220T S/N ", 0), 0u);
  EXPECT_EQ(laptop.window->current_page(), Page::cw) << "a completed connect moves the laptop to CW";

  // A second laptop finds the unit busy and is turned away.
  second = make_client(true);
  connect_laptop(second);
  // The refusal arrives asynchronously. Waiting for both the box and an idle window makes sure the
  // attempt is over before its results are checked.
  ASSERT_TRUE(pump_until([this] { return !second.window->dialogs().open_messages().empty() && idle(second); }));
  // messages() gives each open box as "title|text", so comparing the whole list also proves that
  // no other box is open.
  EXPECT_EQ(messages(*second.window),
            std::vector<std::string>{"Connection rejected|Unit is already controlled by " + laptop_label()});
  EXPECT_FALSE(second.window->state().connected);
  EXPECT_EQ(server->control_status()["owner_label"], laptop_label());
  close_messages(*second.window);

  // Multi-session lets it in.
  laptop.window->device().multi_session_button->click();
  ASSERT_TRUE(pump_until([this] { return idle(laptop) && server->control_status()["multi_session_enabled"] == true; }));
  EXPECT_EQ(laptop.window->device().multi_session_button->text(), "Multi-Session ON");
  connect_laptop(second);
  ASSERT_TRUE(pump_until([this] { return ready(second); }, 15000)) << second.window->state().connection_status.get();
  // Only the two laptops are counted. The unit's own screen is connected as well but does not
  // appear as a controller.
  EXPECT_EQ(server->control_status()["controller_count"], 2);
  ASSERT_TRUE(pump_until(
      [this] { return laptop.window->device().multi_session_button->text() == "Multi-Session ON (2 devices connected)"; }));
  EXPECT_FALSE(laptop.window->device().multi_session_button->isEnabled()) << "cannot be turned off with two connected";

  // Disconnect releases the control; so does closing the window.
  second.window->device().picker().device_connect_button->click();
  // Checked without pumping: the window's state, its title and the server's count must all have
  // changed by the time the click returns.
  EXPECT_FALSE(second.window->state().connected);
  EXPECT_EQ(second.window->windowTitle(), "Maroth Series GUI");
  EXPECT_EQ(second.window->state().device_status_text, "Not connected");
  EXPECT_EQ(server->control_status()["controller_count"], 1);
  laptop.window->close();
  // The count reaches 0 although the touch screen is still connected, which again shows that it
  // takes no control.
  ASSERT_TRUE(pump_until([this] { return server->control_status()["controller_count"] == 0; }));
  EXPECT_TRUE(server->control_status()["available"].get<bool>());
}

// The module falls silent: both windows show the output as unknown; once it
// answers again the server verifies it by itself, and both windows read the
// unit back in without anyone pressing anything, showing what it confirms.
TEST_F(SharedWindowsTest, BothWindowsComeBackByThemselvesWhenTheModuleReturns) {
  laptop.window->output().rf_button->click();
  // Waits for the touch screen to show the output on, so both windows start from the same
  // confirmed state before the module goes silent.
  ASSERT_TRUE(pump_until([this] { return touch.window->output().rf_button->text() == "RF ON" && ready(laptop); },
                         15000));

  sim.instrument->set_unresponsive(true);
  // This step is the command that runs into the silent module. Only the laptop sends it, yet both
  // windows must end up at the unknown state.
  laptop.window->cw().frequency_plus_button->click();
  for (auto* c : {&touch, &laptop}) {
    ASSERT_TRUE(pump_until([c] { return c->window->state().connection_status.get() == "RF STATE UNKNOWN"; }, 15000))
        << c->window->state().connection_status.get();
    EXPECT_FALSE(c->window->output().rf_button->isEnabled());
  }
  close_messages(*laptop.window);  // the failed step's own box

  sim.instrument->set_unresponsive(false);
  for (auto* c : {&touch, &laptop}) {
    // ready() looks at connection and tasks, not at whether the output is known. The RF button,
    // found disabled above, has to be enabled again before the recovery counts as done.
    ASSERT_TRUE(pump_until([&] { return ready(*c) && c->window->output().rf_button->isEnabled(); }, 20000))
        << c->window->state().connection_status.get();
    EXPECT_EQ(c->window->state().connection_status.get(), "ZYL Connection Refreshed");
    EXPECT_EQ(c->window->output().rf_button->text(), "RF ON") << "the output the module kept";
    EXPECT_TRUE(c->window->cw().frequency_plus_button->isEnabled());
  }
  // The laptop kept its connection, and with it the control of the unit.
  EXPECT_EQ(server->control_status().value("owner_label", ""), laptop_label());
}

TEST_F(SharedWindowsTest, UnitNameAndSpurModeReachTheOtherWindow) {
  laptop.window->device().set_custom_name("Bench 7");
  ASSERT_TRUE(pump_until([this] { return idle(laptop) && laptop.window->state().connection_status.get() == "Device name updated"; }));
  EXPECT_EQ(laptop.window->windowTitle().toStdString().find("(Bench 7)") != std::string::npos, true);
  EXPECT_TRUE(pump_until([this] { return touch.window->unit_info().device_custom_name_text.get() == "Custom name: Bench 7"; }));

  // The opposite direction: this change starts on the unit's screen and has to reach the laptop.
  touch.window->device().set_device_mode("Spur Mode: Tri");
  ASSERT_TRUE(pump_until([this] { return idle(touch) && touch.window->state().connection_status.get() == "Device mode updated"; }));
  EXPECT_TRUE(pump_until([this] { return laptop.window->unit_info().device_mode.get() == "Spur Mode: Tri"; }));
}

}  // namespace
}  // namespace zyl::gui::testing

namespace zyl::gui::testing {
namespace {

TEST_F(SharedWindowsTest, LaptopDevicePageFollowsTheUnitsAvailability) {
  second = make_client(true);
  auto& page = second.window->device();
  // Only where the simulated unit is: the whole loopback sweep is the
  // benchmark's business.
  page.picker().finder().discovery_options.candidate_hosts = std::vector<std::string>{"127.0.0.1"};
  // With UDP and USB searching off, the one candidate host is the only place an entry can come
  // from.
  page.picker().finder().discovery_options.udp_targets = std::vector<link::UdpTarget>{};
  page.picker().finder().discovery_options.use_usb = false;
  // The page shows the owner without the role suffix: "bench laptop" on the server reads "Busy
  // (bench using it)" here.
  const std::string busy = "Busy (" + QHostInfo::localHostName().toStdString() + " using it)";
  ASSERT_TRUE(pump_until([&] { return page.picker().finder().selection.get().find(busy) != std::string::npos; }, 10000))
      << page.picker().finder().selection.get();
  EXPECT_EQ(page.picker().finder().selection.get().rfind("ZYL-9220T (", 0), 0u);
  // The fixture's laptop holds the unit and multi-session is off, so the entry is listed but
  // cannot be connected.
  EXPECT_FALSE(page.picker().device_connect_button->isEnabled());
  // The search's count first, the owner once a re-probe selected the entry.
  const std::string owner_line = " is already connected by " + QHostInfo::localHostName().toStdString() + ".";
  EXPECT_TRUE(pump_until([&] { return second.window->state().device_status_text.find(owner_line) != std::string::npos; },
                         10000))
      << second.window->state().device_status_text;
  // Finding the unit busy during a search is shown in the page only; a box appears only for an
  // actual connection attempt.
  EXPECT_EQ(messages(*second.window).size(), 0u);

  // The other laptop lets go: the next re-probe shows the unit available.
  laptop.window->device().picker().device_connect_button->click();
  ASSERT_TRUE(pump_until([&] { return page.picker().finder().selection.get().find(" Available") != std::string::npos; }, 10000))
      << page.picker().finder().selection.get();
  EXPECT_TRUE(page.picker().device_connect_button->isEnabled());
  EXPECT_EQ(page.picker().device_connect_button->text(), "Connect");

  // Connecting through the listed entry; the entry then reads Connected.
  page.picker().device_connect_button->click();
  ASSERT_TRUE(pump_until([this] { return ready(second); }, 15000)) << second.window->state().connection_status.get();
  EXPECT_EQ(page.picker().device_connect_button->text(), "Disconnect");
  EXPECT_FALSE(page.picker().device_search_button->isEnabled());
  EXPECT_NE(page.picker().finder().selection.get().find(" Connected"), std::string::npos) << page.picker().finder().selection.get();
  page.picker().device_search_button->click();  // disabled: nothing
  EXPECT_EQ(messages(*second.window).size(), 0u);
  // Calling the method directly goes round the disabled button and reaches the method's own check,
  // which refuses with a box.
  page.picker().start_device_discovery();
  EXPECT_EQ(messages(*second.window), std::vector<std::string>{
      "Already connected|Disconnect from the current unit before searching for another device."});
  close_messages(*second.window);

  // After a disconnect the unit just left can be connected again at once.
  page.picker().device_connect_button->click();
  // Nothing is pumped after the click, so the page must offer the unit again from what it already
  // knows, without waiting for another probe.
  EXPECT_EQ(second.window->windowTitle(), "Maroth Series GUI");
  EXPECT_EQ(page.picker().device_connect_button->text(), "Connect");
  EXPECT_TRUE(page.picker().device_connect_button->isEnabled());
  EXPECT_TRUE(page.picker().device_search_button->isEnabled());
  EXPECT_EQ(second.window->current_page(), Page::device);
}

}  // namespace
}  // namespace zyl::gui::testing

namespace zyl::gui::testing {
namespace {

TEST_F(SharedWindowsTest, ExternalReferenceChoiceFollowsTheUnitsInputs) {
  auto& ref = touch.window->reference();
  // With no lock time to sit through, the lock status can be checked as soon as the command has
  // finished.
  sim.instrument->set_reference_lock_time(0);
  // Nothing at the input: the unit stays on its internal reference.
  ref.reference_buttons.at("External 10 MHz")->click();
  // Waits for the box as well as for idle, since an idle window alone would not show that the
  // choice had been answered.
  ASSERT_TRUE(pump_until([this] { return idle(touch) && !messages(*touch.window).empty(); }));
  EXPECT_EQ(messages(*touch.window),
            std::vector<std::string>{"Reference not detected|No external reference was detected. Connect a 10 MHz "
                                     "external reference and try again."});
  // The refused choice must not stick: the page goes back to the reference the unit really uses.
  EXPECT_EQ(ref.clock_reference.get(), "Internal Reference");
  EXPECT_EQ(ref.reference_status_text.get(), "Status: Internal Lock");
  close_messages(*touch.window);

  // Only the simulated input changes. The same button is pressed again and now succeeds.
  sim.instrument->set_external_reference(sim::ExternalReference::TEN_MHZ);
  ref.reference_buttons.at("External 10 MHz")->click();
  ASSERT_TRUE(pump_until([this] { return idle(touch) && touch.window->state().connection_status.get() == "Reference updated"; }))
      << touch.window->state().connection_status.get();
  EXPECT_EQ(ref.clock_reference.get(), "External 10 MHz");
  EXPECT_EQ(ref.reference_status_text.get(), "Status: External Lock");
  EXPECT_EQ(ref.shown_image(), "locked");
  EXPECT_TRUE(ref.reference_buttons.at("External 10 MHz")->sunken());
  // The laptop's page follows the unit's state too.
  EXPECT_TRUE(pump_until([this] { return laptop.window->reference().clock_reference.get() == "External 10 MHz"; }));
}

}  // namespace
}  // namespace zyl::gui::testing

namespace zyl::gui::testing {
namespace {

// The laptop reaching the unit over the USB-B bridge (a fake bridge in
// front of the same hardware server).
TEST(UsbConnectionTest, LaptopConnectsThroughTheBridgeAndTakesControl) {
  ensure_app();
  auto sim = sim::make_simulated_unit();
  server::HardwareServerOptions server_options;
  // Port 0 lets the system pick a free port, so the real number can be read only after start().
  server_options.port = 0;
  server_options.discovery = false;
  server::ZYLHardwareServer server(sim.served, server_options);
  server.start();
  // The session is opened first because the bridge passes its number along with each request. The
  // server is captured by reference and must therefore outlive every use of the bridge.
  int session = server.open_local_session("USB-B bridge");
  auto bridge = std::make_shared<sim::FakeUsbBridge>(
      [&server, session](const link::Json& request) { return server.handle_local_request(session, request); },
      instrument::system_clock());

  QTemporaryDir dir;
  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = server.port();
  options.role = WindowRole::laptop;
  options.auto_connect = false;
  WindowServices services;
  services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
  services.make_usb_controller = default_usb_controller_factory(bridge);
  auto window = std::make_unique<RFSignalGenerator>(options, services);
  auto& page = window->device();
  // No hosts and no UDP targets, so the USB source below supplies the only entry and the count
  // shown is exactly 1.
  page.picker().finder().discovery_options.candidate_hosts = std::vector<std::string>{};
  page.picker().finder().discovery_options.udp_targets = std::vector<link::UdpTarget>{};
  // Reports the same device on every search. Its control map claims another owner on purpose, to
  // show that this does not block a USB entry.
  page.picker().finder().discovery_options.usb_source = [](int) {
    return std::vector<link::DiscoveredDevice>{{{"transport", "usb"},
                                                {"host", "USB-B"},
                                                {"port", 0},
                                                {"usb_path", "/dev/hidraw-zyl0"},
                                                {"model", "ZYL-9220T"},
                                                {"serial", "SN 3420E"},
                                                {"control", {{"available", false}, {"owner_label", "x laptop"}}}}};
  };
  window->show();
  ASSERT_TRUE(pump_until([&] { return page.picker().finder().selection.get().find(" USB ") != std::string::npos; }, 10000))
      << page.picker().finder().selection.get();
  EXPECT_EQ(window->state().device_status_text, "Found 1 ZYL server(s). Select one, then press Connect.");
  // A USB entry is connectable whatever its control map says.
  EXPECT_TRUE(page.picker().device_connect_button->isEnabled());
  // Stands in for the user picking the entry; the status line changes from the search count to the
  // selection. "S/N SN" is right, because the serial text itself begins with "SN".
  page.picker().device_selection_changed();
  EXPECT_EQ(window->state().device_status_text, "Selected ZYL-9220T S/N SN 3420E over USB-B");
  EXPECT_EQ(page.picker().server_host.get(), "127.0.0.1") << "a USB pick leaves the address fields";

  page.picker().device_connect_button->click();
  ASSERT_TRUE(pump_until([&] {
    return window->state().connected && window->state().shared_gui_ready && !window->tasks().busy();
  }, 15000)) << window->state().connection_status.get();
  // The owner is the laptop's label, not the "USB-B bridge" name the local session was opened
  // with.
  EXPECT_EQ(server.control_status()["owner_label"], QHostInfo::localHostName().toStdString() + " laptop");
  EXPECT_NE(page.picker().finder().selection.get().find(" USB Connected"), std::string::npos) << page.picker().finder().selection.get();
  // The window's address options point at the same server, so being connected does not prove the
  // route. Only the bridge's open count shows that USB was used.
  EXPECT_GT(bridge->open_count(), 0);

  window->close();
  // Read straight after close() with no pumping, so closing must release the control before it
  // returns.
  EXPECT_EQ(server.control_status()["controller_count"], 0);
  // The window goes first because it may still use the bridge, which needs the session and the
  // server behind it.
  window.reset();
  server.close_local_session(session);
  server.stop();
}

}  // namespace
}  // namespace zyl::gui::testing
