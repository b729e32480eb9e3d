// The window worked from the front panel: keys pressed on the simulated keypad
// chip travel through the stand-in GPIO daemon, the client library, the
// driver and the monitor to the window, which drives the simulated unit.
// All on loopback, offscreen.
// The daemon's headers come before Qt's, whose "emit" keyword they use as a name.
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"
#include "sim/frontpanel/front_panel_keys.hpp"

#include <algorithm>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "frontpanel/pigpio_connection.hpp"
#include "gui/frontpanel/front_panel.hpp"
#include "gui/frontpanel/list_widget_nav.hpp"
#include "gui/network/ip_config_dialog.hpp"
#include "gui/network/network_area.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/gui/loopback_server.hpp"
#include "tests/gui/gui_test_support.hpp"
#include "tests/support/built_program.hpp"

namespace zyl::gui::testing {
namespace {

namespace fs = std::filesystem;

// Scratch stand-ins for sudo, the network helper and ip.
struct NetworkStandIns {
  // The process id and the test name go into the path, so test processes running side by side and
  // successive tests keep apart. The constructor asks the framework for the current test, so the
  // struct can be built only while one runs, as a fixture member is.
  fs::path dir;
  NetworkPaths paths;
  NetworkStandIns() {
    dir = fs::temp_directory_path() / ("zyl_fp_window_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would bring its old helper and call
    // log along.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Insists on -n, drops it and execs the rest, so the helper takes this script's place with its
    // arguments unchanged. A call without -n fails with 1.
    write("sudo", "[ \"$1\" = \"-n\" ] || exit 1\nshift\nexec \"$@\"\n");
    write("ip", "exit 1\n");
    paths.sudo = (dir / "sudo").string();
    // Only the path is set here. No helper exists until helper_answering() or write() makes one,
    // so a test that needs a reply must do that first.
    paths.helper = (dir / "helper").string();
    paths.ip = (dir / "ip").string();
    paths.carrier_file = (dir / "carrier").string();
  }
  ~NetworkStandIns() { fs::remove_all(dir); }
  // Replaces a script of the same name, which lets a test change the helper's behaviour while the
  // window is open. The stream is a temporary that closes at the end of its statement, so the
  // script is complete before it becomes executable.
  void write(const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  // A helper that logs its arguments and answers with a status.
  void helper_answering(const std::string& status_json, const std::string& before = "") {
    // The arguments are logged before the extra commands run, so a helper that sleeps is already
    // on record. The extra commands must end with a newline, and the JSON may hold no single
    // quote, since the shell's echo wraps it in them.
    write("helper", "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n" + before + "echo '{\"ok\": true, \"status\": " +
                        status_json + "}'\n");
  }
  // One line per helper run, its arguments joined by spaces, oldest first. Before the first run
  // there is no log and the result is empty, so back() needs a run to have happened.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Holds both ends of the chain. The panel presses keys on the chip, and the daemon serves the same
// chip to the driver; the window talks to the simulated unit through the loopback server. A test
// decides itself when the daemon and the window start.
class FrontPanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    sim = sim::make_simulated_unit();
    server = start_loopback_server(sim);
    chip = std::make_shared<sim::FakeTca8418>();
    panel = std::make_unique<sim::SimulatedFrontPanel>(chip);
  }
  // The window goes first, while the server and the daemon it talks to still exist. It also has to
  // be gone before the members are destroyed: its status observer writes to statuses, which is
  // declared after it and so would be destroyed before it.
  void TearDown() override {
    if (window) {
      window->close();
      window.reset();
    }
    server->stop();
    QApplication::processEvents();
  }

  // The daemon comes up now (or later, for the retry test).
  void start_daemon() {
    // The chip is attached before the address is published, so a connector that reads the new
    // address finds a daemon that already has the keypad on bus 1.
    auto started = std::make_unique<sim::FakePigpioDaemon>();
    started->add_i2c_device(1, 0x34, chip);
    std::lock_guard lock(address_mutex);
    daemon_address = started->address();
    daemon = std::move(started);
  }

  // Needs the server from SetUp() for its port, but no daemon: until one starts, the connector is
  // given a port nobody listens on.
  void make_window() {
    WindowOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = server->port();
    options.physical_keypad = true;
    WindowServices services;
    services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
    services.network = network.paths;
    // Each start asks for the daemon's address of the moment.
    services.keypad_connector = [this]() -> std::unique_ptr<frontpanel::PigpioConnection> {
      // Counted before the connection is tried, so failed attempts count too.
      ++connects;
      frontpanel::DaemonAddress address;
      {
        // Held for the copy only. The connection is made outside the lock, so a slow attempt
        // cannot hold up start_daemon().
        std::lock_guard lock(address_mutex);
        address = daemon_address;
      }
      return std::make_unique<frontpanel::PigpiodConnection>(address);
    };
    window = std::make_unique<RFSignalGenerator>(options, services);
    // Every status shown: the keypad's is held for a while only, which a slow
    // machine may have passed by the time a check runs.
    window->state().connection_status.observe([this](const std::string& s) { statuses.push_back(s); });
    window->show();
  }
  // Looks for the exact text in the whole history, whether or not it is still displayed.
  bool saw_status(const std::string& text) const {
    return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
  }

  // A task that waits its turn counts as well as one that runs; otherwise the gap between two
  // tasks would look like the end of the work.
  bool idle() { return !window->tasks().busy() && !window->tasks().has_pending(); }
  // Keys need the keypad's start to be complete, and checks on values need the unit's state loaded
  // and no task under way, so tests wait for all of it together.
  bool ready() {
    return window->state().connected && window->state().shared_gui_ready && idle() &&
           window->front_panel().startup().connected();
  }
  // Null when nothing has the focus frame.
  QWidget* framed() { return window->front_panel().highlighted_widget(); }
  // Presses a key on the chip and waits until the window has taken it.
  bool press_and_wait(const std::string& key, const std::function<bool()>& done) {
    // The condition should be false before the press, or the first wait proves nothing. A test
    // that passes a condition that is true from the start relies on the second wait alone. Each
    // wait may take 10 s, and the second is skipped when the first fails.
    panel->press(key);
    // Then until the driver has cleared the chip's flags: a knob step made
    // before that would be cleared with them.
    return pump_until(done, 10000) && pump_until([this] { return chip->register_value(0x02) == 0; }, 10000);
  }

  QTemporaryDir dir;
  NetworkStandIns network;
  // Shares its name with the namespace. "sim::" still means the namespace, because lookup before
  // "::" ignores variables.
  sim::SimulatedUnit sim;
  std::unique_ptr<server::ZYLHardwareServer> server;
  // Owned jointly by the panel and the daemon, so the tests can read its registers whichever of
  // them is using it.
  std::shared_ptr<sim::FakeTca8418> chip;
  std::unique_ptr<sim::SimulatedFrontPanel> panel;
  // Guards daemon_address, which start_daemon() writes and the keypad connector reads.
  std::mutex address_mutex;
  // Starts as an unused port, so attempts made before start_daemon() fail as they would with no
  // daemon running.
  frontpanel::DaemonAddress daemon_address{"127.0.0.1", std::to_string(sim::unused_loopback_port())};
  std::unique_ptr<sim::FakePigpioDaemon> daemon;
  std::atomic<int> connects{0};
  std::unique_ptr<RFSignalGenerator> window;
  std::vector<std::string> statuses;
};

TEST_F(FrontPanelWindowTest, KeysOnTheChipMoveTheFocusAndSetAFrequencyTheUnitConfirms) {
  start_daemon();
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << window->state().connection_status.get();
  EXPECT_TRUE(saw_status("Control panel connected"));
  auto& cw = window->cw();

  // Nothing has the focus yet; the first knob step only places it, here on the Device button. The
  // arrow keys then move it from control to control.
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == window->nav_button(Page::device); }));
  ASSERT_TRUE(press_and_wait("Down", [&] { return framed() == cw.frequency_value_button; }));
  ASSERT_TRUE(press_and_wait("Right", [&] { return framed() == cw.power_value_button; }));
  ASSERT_TRUE(press_and_wait("Left", [&] { return framed() == cw.frequency_value_button; }));
  ASSERT_TRUE(press_and_wait("Enter", [&] { return window->dialogs().keypad() != nullptr; }));
  auto* pad = window->dialogs().keypad();
  EXPECT_EQ(pad->title(), "Frequency");
  for (const char* k : {"2", ".", "4", "5"}) {
    // Waiting for any change suits every key, the point included, and keeps the next press from
    // overtaking this one. The full text is checked after the loop.
    QString before = pad->text();
    ASSERT_TRUE(press_and_wait(k, [&] { return pad->text() != before; })) << k;
  }
  EXPECT_EQ(pad->text(), "2.45");
  QString shown_before = cw.frequency_value_button->text();
  ASSERT_TRUE(press_and_wait("Enter", [&] { return window->dialogs().keypad() == nullptr; }));
  EXPECT_EQ(cw.frequency_value_button->text(), shown_before) << "only a confirmed value is shown";
  ASSERT_TRUE(pump_until([&] { return idle() && cw.frequency_value_button->text() == "2.45 GHz"; }));
  // Read from the simulated unit itself: 2.45 typed with GHz as the unit must arrive as
  // 2,450,000,000 Hz, not merely be shown that way.
  EXPECT_EQ(sim.controller->state()->frequency_hz, 2.45e9);
  EXPECT_EQ(framed(), cw.frequency_value_button) << "the focus stays on the control it pressed";

  // A touch anywhere removes the focus.
  QTest::mouseClick(cw.power_step_button, Qt::LeftButton);
  EXPECT_EQ(framed(), nullptr);
}

TEST_F(FrontPanelWindowTest, AnOpenDialogTakesTheKeysBeforeTheWindow) {
  start_daemon();
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000));
  window->dialogs().show_message("Out of range", "Enter a value from 1 to 2.");
  // Until the driver has handed the step over, then the hand-over itself.
  ASSERT_TRUE(press_and_wait("Knob CW", [] { return true; }));
  QApplication::processEvents();
  // Fatal, because front() on an empty list would be undefined.
  ASSERT_EQ(window->dialogs().open_messages().size(), 1u);
  EXPECT_EQ(framed(), window->dialogs().open_messages().front()->ok_button())
      << "the message box swallowed the knob; its OK button has the frame";
  ASSERT_TRUE(press_and_wait("Back", [&] { return window->dialogs().open_messages().empty(); }));
  // The same kind of key reaches the window once the box is closed. With no focus there, a step
  // back lands on the RF button, where a step forward lands on the Device button.
  ASSERT_TRUE(press_and_wait("Knob CCW", [&] { return framed() == window->output().rf_button; }));
}

TEST_F(FrontPanelWindowTest, MonitorRetriesWhileTheDaemonIsAbsentAndComesUpWhenItAppears) {
  make_window();
  // Read before any event is pumped, so this is the text the window starts with.
  EXPECT_EQ(window->state().connection_status.get(), "Control panel loading...");
  ASSERT_TRUE(pump_until([this] { return connects >= 2; }, 15000)) << "a second start 2.5 s after the first";
  EXPECT_FALSE(window->front_panel().startup().connected());
  EXPECT_FALSE(saw_status("Control panel connected"));
  start_daemon();
  ASSERT_TRUE(pump_until([this] { return window->front_panel().startup().connected(); }, 15000));
  EXPECT_TRUE(saw_status("Control panel connected"));
  // The count is taken once the keypad is connected. Watching for 3 s covers more than one 2.5 s
  // retry interval, so a retry still scheduled would raise it.
  int after = connects;
  pump_for(3000);
  EXPECT_EQ(connects, after) << "no restarts once the keypad answers";
}

// Runs the real program as a child process instead of a window in this one, so window stays null
// and TearDown() skips it.
TEST_F(FrontPanelWindowTest, ZylGuiWithTheOptionReachesTheDaemonNamedInTheEnvironment) {
  start_daemon();
  std::string port = std::to_string(server->port());
  std::vector<std::string> args = zyl::testing::built_program_command("zyl-gui");
  args.insert(args.end(), {"--host", "127.0.0.1", "--port", port, "--physical-keypad"});
  // Points into the strings of args, so args must be complete by now: a later insertion could move
  // them. execvp() also needs the null pointer at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string daemon_port = daemon->port_text();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must never return into the test framework: execvp() replaces it, or _exit() ends it
  // without running the parent's exit handlers. The environment changes stay in the child. The
  // death signal ends the program should the test die before it can send its own SIGTERM.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setenv("PIGPIO_ADDR", "127.0.0.1", 1);
    ::setenv("PIGPIO_PORT", daemon_port.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ZYL_LOOPBACK_ONLY", "1", 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The window's monitor opens the keypad chip and configures it.
  bool reached = pump_until([this] { return chip->opens() > 0 && chip->register_value(0x01) == 0x3B; }, 30000);
  ::kill(pid, SIGTERM);
  // The outcome was kept in a variable so that the child is stopped and reaped first. A fatal
  // check at the wait would return and leave it running.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(reached);
  // Shows that the chip was opened by a command sent to this daemon.
  EXPECT_GT(daemon->command_count(sim::FakePigpioDaemon::CMD_I2CO), 0);
}

TEST(ListWidgetNav, RowsAreSelectedWithTheirOverlayAndEnterAddsOrEdits) {
  ensure_app();
  QListWidget list;
  list.addItems({"1000 MHz", "1500 MHz", "2000 MHz", "+ Add frequency"});
  list.resize(300, 200);
  // A child widget reports itself visible only while its window is shown, which the overlay checks
  // below depend on.
  list.show();
  std::vector<std::string> calls;
  // The count callback gives 3, the number of real entries, which is also the index of the add
  // row. The row count of 4 includes that row.
  ListWidgetNav nav(
      &list, [] { return 3; }, [&] { calls.push_back("add"); }, [&](int row) { calls.push_back(std::to_string(row)); });
  EXPECT_EQ(nav.row_count(), 4);
  EXPECT_FALSE(nav.selected_row());
  nav.select_row(3);
  EXPECT_EQ(nav.selected_row(), 3);
  // Fatal, since the following lines use the overlay.
  ASSERT_NE(nav.overlay(), nullptr);
  EXPECT_TRUE(nav.overlay()->isVisible());
  EXPECT_EQ(nav.overlay()->findChild<QLabel*>()->text(), "+ Add frequency");
  nav.select_row(1);
  EXPECT_EQ(list.selectedItems().size(), 1) << "the only selected row";
  EXPECT_EQ(nav.overlay()->findChild<QLabel*>()->text(), "1500 MHz");
  nav.clear_row_highlight();
  EXPECT_FALSE(nav.overlay()->isVisible());
}

// --- the IP configuration dialog ---------------------------------------------------

class IpDialogTest : public FrontPanelWindowTest {
 protected:
  // The helper is written before the window exists, so any status read finds it. The mode is in
  // capitals on purpose: the dialog is expected to report "static".
  void SetUp() override {
    FrontPanelWindowTest::SetUp();
    network.helper_answering(
        "{\"mode\": \"STATIC\", \"current_ip\": \"10.1.2.3\", \"configured_ip\": \"10.1.2.3\", "
        "\"subnet_mask\": \"255.255.0.0\", \"gateway\": \"10.1.0.1\", \"link\": \"UP\", "
        "\"mac_address\": \"b8:27:eb:00:00:01\", \"profile\": \"wired\"}");
    start_daemon();
    make_window();
    // A fatal failure in SetUp() makes the framework skip the test body, so the tests below can
    // count on a ready window.
    ASSERT_TRUE(pump_until([this] { return ready(); }, 15000));
  }
  // Returns once the helper's status has been shown, so the fields hold its values. The checks are
  // non-fatal because the fatal kind returns no value and cannot be used in a function that must
  // return one.
  IpConfigDialog* open_dialog() {
    window->open_ip_configuration();
    auto* d = window->network().dialog();
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(pump_until([d] { return d->summary().startsWith("Current:"); }, 10000)) << d->details().toStdString();
    return d;
  }
};

TEST_F(IpDialogTest, ReadsTheStatusAppliesStaticAndDynamicAndShowsHelperErrors) {
  auto* d = open_dialog();
  EXPECT_EQ(d->summary(), "Current: 10.1.2.3    Mask: 255.255.0.0    Static");
  EXPECT_EQ(d->details(), "eth0 Up    MAC b8:27:eb:00:00:01    Profile wired");
  EXPECT_EQ(d->mode(), "static") << "mode compared without letter case";
  EXPECT_EQ(d->field(0), "10.1.2.3");
  EXPECT_EQ(window->output().lan_ip_label->text(), "IP: 10.1.2.3");

  // An invalid form is refused before anything is sent.
  int calls_before = static_cast<int>(network.calls().size());
  d->set_field(0, "10.1.0.0");
  d->set_field(1, "16");
  d->apply_button()->click();
  EXPECT_EQ(d->details(), "Static IP address cannot be the subnet network or broadcast address");
  EXPECT_EQ(d->details_color(), OFF_COLOR);
  EXPECT_EQ(static_cast<int>(network.calls().size()), calls_before);

  // A valid one goes out normalised; the mask typed as 24 comes back dotted.
  d->set_field(0, "192.168.5.20");
  d->set_field(1, "24");
  // With this field empty, the command expected below ends after the netmask.
  d->set_field(2, "");
  d->apply_button()->click();
  EXPECT_TRUE(d->busy());
  // 24 leading one bits are three full bytes, 255.255.255.0. The field is rewritten at the click,
  // before the helper has answered.
  EXPECT_EQ(d->field(1), "255.255.255.0");
  EXPECT_FALSE(d->field_button(0)->isEnabled());
  ASSERT_TRUE(pump_until([d] { return !d->busy(); }, 10000));
  EXPECT_EQ(d->details(), "Static Ethernet configuration saved.");
  EXPECT_EQ(window->state().connection_status.get(), "Static Ethernet configuration saved.");
  // Checked as soon as the dialog is no longer busy, before the delayed status read adds its own
  // line to the log.
  EXPECT_EQ(network.calls().back(), "set-static --address 192.168.5.20 --netmask 255.255.255.0");
  // The status is read again 1.8 s later.
  ASSERT_TRUE(pump_until([&] { return network.calls().back() == "status"; }, 10000));

  // DHCP sends set-dynamic without looking at the fields.
  d->dynamic_button()->click();
  EXPECT_FALSE(d->field_button(1)->isEnabled());
  // Would be refused in static mode; here it must not stop the command.
  d->set_field(0, "not an address");
  d->apply_button()->click();
  ASSERT_TRUE(pump_until([d] { return !d->busy(); }, 10000));
  EXPECT_EQ(network.calls().back(), "set-dynamic");

  // The helper's own error text reaches the operator.
  network.write("helper", "echo '{\"ok\": false, \"error\": \"profile wired is locked\"}' >&2\nexit 1\n");
  // The replaced helper answers on standard error and exits with 1. It logs nothing, so the
  // displayed text is the evidence that it ran.
  d->apply_button()->click();
  ASSERT_TRUE(pump_until([d] { return !d->busy(); }, 10000));
  EXPECT_EQ(d->details(), "profile wired is locked");
  EXPECT_EQ(d->details_color(), OFF_COLOR);
  EXPECT_TRUE(d->apply_button()->isEnabled());
  d->cancel_button()->click();
  EXPECT_EQ(window->network().dialog(), nullptr);
}

TEST_F(IpDialogTest, ASlowHelperLeavesTheWindowResponsive) {
  auto* d = open_dialog();
  // Swapped in only after the dialog has read its status, so that opening it stays quick and just
  // the Apply is slow.
  network.helper_answering("{}", "sleep 5\n");
  d->dynamic_button()->click();
  // Started before the click, so the elapsed time is never less than the helper's running time.
  QElapsedTimer clock;
  clock.start();
  d->apply_button()->click();
  ASSERT_TRUE(d->busy());
  EXPECT_LT(clock.elapsed(), 1000) << "Apply returns while the helper runs";
  // Keys keep flowing through the chip, the monitor and the event loop.
  ASSERT_TRUE(press_and_wait("Knob CW", [d] { return d->focus_index().has_value(); }));
  bool timer_ran = false;
  QTimer::singleShot(50, [&] { timer_ran = true; });
  ASSERT_TRUE(pump_until([&] { return timer_ran; }, 2000));
  EXPECT_TRUE(d->busy()) << "the helper still sleeps";
  // Must stay below the 5 s sleep. Past that the helper might have finished, and the busy check
  // would say nothing about responsiveness.
  EXPECT_LT(clock.elapsed(), 4500);
  // Closing meanwhile drops the late reply.
  ASSERT_TRUE(press_and_wait("Esc", [this] { return window->network().dialog() == nullptr; }));
}

TEST_F(IpDialogTest, FrontPanelKeysWorkTheDialogAndItsKeypad) {
  // Opened by touch: no focus until the first key.
  auto* d = open_dialog();
  // The first key therefore only places the focus, at index 0, instead of moving it on.
  EXPECT_FALSE(d->focus_index().has_value());
  d->set_mode("static");
  ASSERT_TRUE(press_and_wait("Down", [d] { return d->focus_index() == 0; }));
  ASSERT_TRUE(press_and_wait("Knob CW", [d] { return d->focus_index() == 1; }));
  ASSERT_TRUE(press_and_wait("Right", [d] { return d->focus_index() == 2; }));
  ASSERT_TRUE(press_and_wait("Down", [d] { return d->focus_index() == 3; }));
  // Index 3 in the dialog's focus order is field 1, the subnet mask, so a field's index in that
  // order differs from its field number.
  EXPECT_EQ(framed(), d->field_button(1)) << "the window's focus frame shows the dialog's focus";
  // A digit on the focused Subnet Mask opens its keypad and is typed there.
  ASSERT_TRUE(press_and_wait("5", [d] { return d->keypad() && d->keypad()->text() == "255.255.0.05"; }))
      << (d->keypad() ? d->keypad()->text() : std::string("no keypad"));
  auto* pad = d->keypad();
  ASSERT_TRUE(press_and_wait("Back", [&] { return pad->text() == "255.255.0.0"; }));
  ASSERT_TRUE(press_and_wait("Left", [&] { return pad->cursor() == 10; }));
  ASSERT_TRUE(press_and_wait("1", [&] { return pad->text() == "255.255.0.10"; })) << "typed at the cursor";
  // Left moved the text cursor and not the focus, so this is the first focus step. Going backwards
  // from none it lands on the last of the stops 0 to 14.
  ASSERT_TRUE(press_and_wait("Knob CCW", [&] { return pad->focus_index() == 14; })) << "OK is last";
  ASSERT_TRUE(press_and_wait("Knob CCW", [&] { return pad->focus_index() == 13; }));
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return pad->focus_index() == 14; }));
  // Asks the dialog and not pad, which may be gone once Enter on OK has closed the keypad. The
  // dialog kept its focus at 3 meanwhile, so the Up that follows leads to 2.
  ASSERT_TRUE(press_and_wait("Enter", [d] { return d->keypad() == nullptr && d->field(1) == "255.255.0.10"; }));
  // The dialog has the keys again.
  ASSERT_TRUE(press_and_wait("Up", [d] { return d->focus_index() == 2; }));
  ASSERT_TRUE(press_and_wait("Esc", [this] { return window->network().dialog() == nullptr; }));
  EXPECT_EQ(framed(), nullptr) << "opened by touch: no focus after it closes";
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == window->nav_button(Page::device); }))
      << "the window's frame works again";
}

TEST_F(IpDialogTest, TheAddressKeypadTakesAComputerKeyboardWhereverItsFocusIs) {
  auto* d = open_dialog();
  d->set_mode("static");
  d->open_field(0);
  auto* pad = d->keypad();
  ASSERT_NE(pad, nullptr);
  ASSERT_EQ(pad->text(), "10.1.2.3");
  auto* entry = pad->findChild<QLineEdit*>("ipv4_entry");
  ASSERT_NE(entry, nullptr);

  // The keyboard focus on one of the keys: digits are still typed.
  pad->button("7")->setFocus();
  // Sends 4 to the key labelled 7, so the result shows that the typed character counts and not the
  // key with the focus.
  QTest::keyClicks(pad->button("7"), "4");
  EXPECT_EQ(pad->text(), "10.1.2.34");
  // Sent to the Clear key: the unchanged text also shows that the key itself was not pressed.
  QTest::keyClicks(pad->button("Clear"), "x");
  EXPECT_EQ(pad->text(), "10.1.2.34") << "other characters are not typed, nor written into the entry";
  EXPECT_EQ(entry->text().toStdString(), "10.1.2.34");

  // A click in the entry moves the keypad's cursor: the next digit lands there.
  QTest::mouseClick(entry, Qt::LeftButton, {}, QPoint(3, entry->height() / 2));
  // The click lands 3 pixels from the left edge, before the first character.
  EXPECT_EQ(pad->cursor(), 0);
  QTest::keyClicks(entry, "1");
  // The 1 goes in front and the cursor moves behind it, so Backspace then removes just that 1. An
  // octet of 110 is in range, as 10 was.
  EXPECT_EQ(pad->text(), "110.1.2.34");
  QTest::keyClick(entry, Qt::Key_Backspace);
  EXPECT_EQ(pad->text(), "10.1.2.34");

  // Return means OK, also with the focus on a key.
  pad->button("Cancel")->setFocus();
  QTest::keyClick(pad->button("Cancel"), Qt::Key_Return);
  ASSERT_TRUE(pump_until([d] { return d->keypad() == nullptr; }, 2000));
  EXPECT_EQ(d->field(0), "10.1.2.34");
  d->close_dialog();
}

}  // namespace
}  // namespace zyl::gui::testing
