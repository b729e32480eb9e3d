// The pages worked from the front panel: keys pressed on the simulated keypad
// chip travel through the stand-in GPIO daemon to the window, which drives
// the simulated unit. All on loopback, offscreen.
// The daemon's headers come before Qt's, whose "emit" keyword they use as a name.
#include "sim/frontpanel/fake_pigpio_daemon.hpp"
#include "sim/frontpanel/fake_tca8418.hpp"
#include "sim/frontpanel/front_panel_keys.hpp"

#include <unistd.h>

#include <QListWidget>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "frontpanel/pigpio_connection.hpp"
#include "gui/about/sound_switch.hpp"
#include "gui/cw/cw_page.hpp"
#include "gui/device/device_page.hpp"
#include "gui/frontpanel/front_panel.hpp"
#include "gui/frontpanel/page_plans.hpp"
#include "gui/network/ip_config_dialog.hpp"
#include "gui/network/network_area.hpp"
#include "gui/reference/reference_area.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_dialogs.hpp"
#include "gui/widgets/touch_dropdown.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/gui/loopback_server.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

namespace fs = std::filesystem;

// This overload and the next reduce what the panel offers and what a plan lists to the same form,
// so that one comparison checks both the labels and their order.
std::vector<std::string> labels_of(const std::vector<NavEntry>& entries) {
  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(e.label);
  return labels;
}

std::vector<std::string> labels_of(const PagePlan& plan) {
  std::vector<std::string> labels;
  for (const auto& slot : plan.order) labels.push_back(slot.label);
  return labels;
}

QWidget* control_of(const NavEntry& entry) {
  // The pointer form of any_cast yields null instead of throwing. It matches only an exact
  // QWidget*, so an entry that holds a derived pointer type, or nothing, comes back as nullptr.
  auto* w = std::any_cast<QWidget*>(&entry.control);
  return w ? *w : nullptr;
}

// Each test gets its own server, key chip and daemon from SetUp(), but builds the window itself
// with make_window(), since the role differs. Tests then press keys and pump the event loop until
// the effect shows, because the keys, the window's tasks and the server's replies all arrive
// asynchronously.
class FrontPanelPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before any widget is built.
    ensure_app();
    sim = sim::make_simulated_unit();
    server = start_loopback_server(sim);
    chip = std::make_shared<sim::FakeTca8418>();
    panel = std::make_unique<sim::SimulatedFrontPanel>(chip);
    daemon = std::make_unique<sim::FakePigpioDaemon>();
    // The same chip object is shared: the panel presses keys on it and the daemon serves its
    // registers to the window.
    daemon->add_i2c_device(1, 0x34, chip);
    // The process id and the test name keep tests that run side by side out of each other's
    // directory. remove_all then clears what an earlier run with the same id may have left.
    scratch = fs::temp_directory_path() / ("zyl_fp_pages_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch);
    fs::create_directories(scratch);
  }
  void TearDown() override {
    if (window) {
      window->close();
      window.reset();
    }
    server->stop();
    QApplication::processEvents();
    fs::remove_all(scratch);
  }

  void write_script(const std::string& name, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable.
    std::ofstream(scratch / name) << "#!/bin/sh\n" << body;
    fs::permissions(scratch / name, fs::perms::owner_all);
  }

  void make_window(bool laptop = false) {
    WindowOptions options;
    options.server_host = "127.0.0.1";
    options.server_port = server->port();
    options.physical_keypad = true;
    options.role = laptop ? WindowRole::laptop : WindowRole::unit_screen;
    WindowServices services;
    services.saved_sweep_dir = (scratch / "saved_sweeps").string();
    // Stand-ins for sudo, the network helper and ip.
    write_script("sudo", "[ \"$1\" = \"-n\" ] || exit 1\nshift\nexec \"$@\"\n");
    // The sudo script above insists on "-n" as the first argument, drops it and runs the rest, so
    // "sudo -n helper" ends in the helper script below. This one fails on every call.
    write_script("ip", "exit 1\n");
    write_script("helper",
                 "echo '{\"ok\": true, \"status\": {\"mode\": \"DHCP\", \"current_ip\": \"10.1.2.3\", "
                 "\"subnet_mask\": \"255.255.0.0\", \"link\": \"UP\"}}'\n");
    services.network.sudo = (scratch / "sudo").string();
    services.network.helper = (scratch / "helper").string();
    services.network.ip = (scratch / "ip").string();
    // No test here creates this file, so the path names nothing.
    services.network.carrier_file = (scratch / "carrier").string();
    frontpanel::DaemonAddress address = daemon->address();
    // The lambda owns a copy of the address, since the window may call it after make_window() has
    // returned.
    services.keypad_connector = [address]() -> std::unique_ptr<frontpanel::PigpioConnection> {
      return std::make_unique<frontpanel::PigpiodConnection>(address);
    };
    window = std::make_unique<RFSignalGenerator>(options, services);
    if (laptop) {
      // The laptop searches for units: on this machine only.
      auto& page = window->device();
      // Set before show(), so that even a first search started by showing the page keeps to this
      // machine.
      page.picker().finder().discovery_options.candidate_hosts = std::vector<std::string>{"127.0.0.1"};
      page.picker().finder().discovery_options.udp_targets = std::vector<link::UdpTarget>{};
      page.picker().finder().discovery_options.use_usb = false;
    }
    window->show();
  }

  // A task that is queued but not yet started counts as work too; checking busy() alone could
  // report idle between two tasks.
  bool idle() { return !window->tasks().busy() && !window->tasks().has_pending(); }
  // Includes the front panel's own connection, which comes up separately from the link to the
  // server; a key pressed before it would have no reader yet.
  bool ready() {
    return window->state().connected && window->state().shared_gui_ready && idle() &&
           window->front_panel().startup().connected();
  }
  std::string status() { return window->state().connection_status.get(); }
  QWidget* framed() { return window->front_panel().highlighted_widget(); }
  FrontPanelNavigator& navigator() { return window->front_panel().navigator(); }
  SweepArea& sweep() { return window->sweep(); }
  // Presses a key on the chip and waits until the window has taken it.
  bool press_and_wait(const std::string& key, const std::function<bool()>& done) {
    // If the condition fails within its ten seconds the register wait is skipped and the result is
    // false. A condition that is true at once, used for keys that should do nothing, proves only
    // that the chip was served, so the tests follow such a key with one whose effect can be seen.
    panel->press(key);
    // Then until the driver has cleared the chip's flags: a knob step made
    // before that would be cleared with them.
    return pump_until(done, 10000) && pump_until([this] { return chip->register_value(0x02) == 0; }, 10000);
  }
  // A triggered sweep with both toggles off: every sweep control is usable
  // (the internal trigger greys Infinite dwell and Full list).
  void make_every_sweep_control_usable() {
    // The trigger is chosen first because the toggles below are greyed under the internal one. The
    // check at the end confirms that option 1 is the bus trigger.
    sweep().select_trigger_option(sweep().trigger_dropdown_options()[1]);
    // The calls flip a setting rather than set it, so each is made only when the setting is on.
    if (sweep().sweep_full_list.get()) sweep().toggle_full_list();
    if (sweep().sweep_infinite_dwell.get()) sweep().toggle_infinite_dwell();
    // A failed ASSERT in a helper returns from the helper only; the calling test is marked failed
    // but runs on.
    ASSERT_EQ(sweep().sweep_trigger.get(), "Bus Trigger");
  }
  void show(Page page) {
    window->show_page(page);
    QApplication::processEvents();
    // Leaves no entry focused, so every walk starts from the same place whatever the page change
    // did to the focus.
    navigator().clear();
  }

  fs::path scratch;
  sim::SimulatedUnit sim;
  std::unique_ptr<server::ZYLHardwareServer> server;
  std::shared_ptr<sim::FakeTca8418> chip;
  std::unique_ptr<sim::SimulatedFrontPanel> panel;
  std::unique_ptr<sim::FakePigpioDaemon> daemon;
  // Declared last and so destroyed first, before the daemon, chip and server it uses, even when
  // TearDown() did not reset it.
  std::unique_ptr<RFSignalGenerator> window;
};

// Every label of a page's plan is bound to a visible, enabled control of the
// page shown, in the plan's order, and no two labels share a control.
TEST_F(FrontPanelPagesTest, EveryPlanEntryOfEveryPageIsBoundToAControlOfThatPage) {
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  struct Case {
    Page page;
    std::function<void()> prepare;
    PagePlan plan;
  };
  // The order matters: the List case only switches the mode and relies on the trigger and toggles
  // that the Frequency case before it has set. The flag of device_page_plan() says whether IP
  // Configuration is listed, and that of sweep_page_plan() selects List mode.
  const std::vector<Case> cases = {
      {Page::device, [] {}, device_page_plan(true)},
      {Page::cw, [] {}, cw_page_plan(false)},
      {Page::sweep,
       [this] {
         sweep().show_sweep_mode("Frequency");
         make_every_sweep_control_usable();
       },
       sweep_page_plan(false)},
      {Page::sweep, [this] { sweep().show_sweep_mode("List"); }, sweep_page_plan(true)},
      {Page::reference, [] {}, reference_page_plan()},
      {Page::about, [] {}, about_page_plan()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.page)) + " with " + std::to_string(c.plan.order.size()) + " entries");
    show(c.page);
    c.prepare();
    // Lets the page settle after the preparation, so that the navigation read next reflects the
    // controls now shown.
    QApplication::processEvents();
    PageNavigation nav = window->front_panel().navigation();
    EXPECT_EQ(labels_of(nav.entries), labels_of(c.plan));
    std::set<QWidget*> controls;
    for (const auto& entry : nav.entries) {
      QWidget* w = control_of(entry);
      // ASSERT rather than EXPECT, since the checks that follow dereference the widget.
      ASSERT_NE(w, nullptr) << entry.label;
      EXPECT_TRUE(w->isVisible()) << entry.label << " is not on the page shown";
      EXPECT_TRUE(w->isEnabled()) << entry.label;
      // An entry is useful if it has at least one of the three: something to run, a list to enter
      // or a drop-down to open.
      EXPECT_TRUE(entry.action || entry.list || entry.dropdown) << entry.label << " does nothing";
      // insert() reports false when the widget is already in the set, which means that an earlier
      // label is bound to it.
      EXPECT_TRUE(controls.insert(w).second) << entry.label << " shares its control";
    }
  }
}

TEST_F(FrontPanelPagesTest, TheLaptopDevicePageHasNoIpConfigurationEntry) {
  make_window(true);
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  show(Page::device);
  PageNavigation nav = window->front_panel().navigation();
  // Compared with the plan that leaves IP Configuration out; the unit screen in the test above is
  // held to the one that includes it.
  EXPECT_EQ(labels_of(nav.entries), labels_of(device_page_plan(false)));
  for (const auto& entry : nav.entries) EXPECT_TRUE(control_of(entry)->isVisible()) << entry.label;
}

TEST_F(FrontPanelPagesTest, TheKnobWalksTheSweepPageInItsPlanOrderInBothModes) {
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  for (bool list_mode : {false, true}) {
    SCOPED_TRACE(list_mode ? "List mode" : "Frequency mode");
    show(Page::sweep);
    sweep().show_sweep_mode(list_mode ? "List" : "Frequency");
    make_every_sweep_control_usable();
    // An empty list has only its add row: the knob enters it and leaves it
    // with the next step.
    sweep().clear_sweep_list();
    // Gives the widget expected for each label, taken from the window and not from the navigation
    // under test. "Sweep list" has no entry because the walk below handles it separately.
    std::map<std::string, QWidget*> widgets = {
        {"DEVICE", window->nav_button(Page::device)},
        {"CW", window->nav_button(Page::cw)},
        {"SWEEP", window->nav_button(Page::sweep)},
        {"REFERENCE", window->nav_button(Page::reference)},
        {"ABOUT", window->nav_button(Page::about)},
        {"Frequency", sweep().sweep_mode_buttons.at("Frequency")},
        {"List", sweep().sweep_mode_buttons.at("List")},
        {"Start", sweep().sweep_frequency_buttons.at("Start")},
        {"Stop", sweep().sweep_frequency_buttons.at("Stop")},
        {"Step", sweep().sweep_frequency_buttons.at("Step")},
        {"Load list", sweep().load_list_button},
        {"Save list", sweep().save_list_button},
        {"Send list", sweep().send_list_button},
        {"Clear", sweep().clear_list_button},
        {"Trigger", sweep().trigger_menu},
        {"Infinite dwell", sweep().infinite_dwell_button},
        {"Full list", sweep().full_list_button},
        {"Dwell", sweep().dwell_button},
        {"Repetitions", sweep().repetition_menu},
        {"RF status at end", sweep().sweep_off_button},
        {"Set CW", sweep().sweep_cw_button},
        {"Sweep on/off", sweep().sweep_button},
        {"RF", window->output().rf_button},
    };
    PagePlan plan = sweep_page_plan(list_mode);
    // Twice round, so the wrap from RF back to DEVICE is walked too.
    for (int round = 0; round < 2; ++round) {
      for (const auto& slot : plan.order) {
        if (slot.label == "Sweep list") {
          // The list is entered rather than framed like a button, so the wait is for the
          // navigator's list mode.
          ASSERT_TRUE(press_and_wait("Knob CW", [&] { return navigator().list_active(); })) << "round " << round;
          EXPECT_EQ(navigator().current_label(), "Sweep list");
          EXPECT_EQ(sweep().sweep_listbox->currentRow(), 0) << "the add row";
          continue;
        }
        // at() throws for a label missing from the map, so a new plan entry fails this test until
        // its widget is added above.
        QWidget* expected = widgets.at(slot.label);
        ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == expected; }))
            << slot.label << ", round " << round << ", framed: "
            << (framed() ? framed()->objectName().toStdString() : "nothing") << " at "
            << navigator().current_label();
      }
    }
  }
}

TEST_F(FrontPanelPagesTest, TheTriggerDropDownIsWalkedAndChosenByKeys) {
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  show(Page::sweep);
  auto options = sweep().trigger_dropdown_options();
  // With three or more options the second and the last are different buttons, so wrapping up to
  // the last cannot be mistaken for a step down to the second.
  ASSERT_GE(options.size(), 3u);
  auto& dropdown = sweep().dropdown();
  // Down from DEVICE (the first focus) goes to Frequency, Left from there to Trigger.
  ASSERT_TRUE(press_and_wait("Down", [&] { return framed() == sweep().sweep_mode_buttons.at("Frequency"); }));
  ASSERT_TRUE(press_and_wait("Left", [&] { return framed() == sweep().trigger_menu; }));

  ASSERT_TRUE(press_and_wait("Enter", [&] { return dropdown.is_open(); }));
  EXPECT_TRUE(navigator().dropdown_active());
  EXPECT_EQ(framed(), dropdown.option_buttons().front()) << "the first option has the frame";
  ASSERT_TRUE(press_and_wait("Up", [&] { return framed() == dropdown.option_buttons().back(); }))
      << "Up from the first option wraps to the last";
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == dropdown.option_buttons().front(); }));
  // Left does nothing: the next step still starts from the first option.
  ASSERT_TRUE(press_and_wait("Left", [] { return true; }));
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == dropdown.option_buttons().at(1); }));
  ASSERT_TRUE(press_and_wait("Knob CCW", [&] { return framed() == dropdown.option_buttons().front(); }));
  ASSERT_TRUE(press_and_wait("Esc", [&] { return !dropdown.is_open(); }));
  // Closing the drop-down and giving the frame back are waited for separately, as the frame may
  // return a little later.
  ASSERT_TRUE(pump_until([&] { return framed() == sweep().trigger_menu; }, 5000)) << "Esc puts the focus back";
  EXPECT_EQ(sweep().sweep_trigger_option.get(), options[0]) << "nothing chosen";

  // Open again and choose the second option.
  ASSERT_TRUE(press_and_wait("Enter", [&] { return dropdown.is_open(); }));
  ASSERT_TRUE(press_and_wait("Down", [&] { return framed() == dropdown.option_buttons().at(1); }));
  // Inside the drop-down the knob's push chooses the framed option, here the second, as the check
  // on the next line confirms.
  ASSERT_TRUE(press_and_wait("Knob Push", [&] { return !dropdown.is_open(); }));
  EXPECT_EQ(sweep().sweep_trigger_option.get(), options[1]);
  EXPECT_FALSE(navigator().dropdown_active());
  ASSERT_TRUE(pump_until([&] { return framed() == sweep().trigger_menu; }, 5000)) << "back on Trigger once idle";
  EXPECT_FALSE(window->dialogs().has_key_handler()) << "the drop-down's key handler is gone";
}

TEST_F(FrontPanelPagesTest, EnterInTheSweepListEditsAFrequencyOrAddsOne) {
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  show(Page::sweep);
  sweep().show_sweep_mode("List");
  sweep().clear_sweep_list();
  // Two frequencies make three rows: 0 and 1 hold 1000 and 1100 MHz, and 2 is the row that adds
  // one.
  for (double mhz : {1000.0, 1100.0}) sweep().append_sweep_frequency(mhz);
  // From no focus, Down reaches Frequency, Right moves to List and the next Down enters the list
  // itself.
  ASSERT_TRUE(press_and_wait("Down", [&] { return framed() == sweep().sweep_mode_buttons.at("Frequency"); }));
  ASSERT_TRUE(press_and_wait("Right", [&] { return framed() == sweep().sweep_mode_buttons.at("List"); }));
  ASSERT_TRUE(press_and_wait("Down", [&] { return navigator().list_active(); }));
  EXPECT_EQ(sweep().sweep_listbox->currentRow(), 0) << "entered at the top row";
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return sweep().sweep_listbox->currentRow() == 1; }));

  ASSERT_TRUE(press_and_wait("Enter", [&] { return sweep().list_editor() != nullptr; }));
  // The cast relies on the wait above having seen an editor. Index 1 is the 1100 MHz row the knob
  // had moved to.
  EXPECT_EQ(static_cast<ListEntryEditor*>(sweep().list_editor())->index(), 1);
  EXPECT_TRUE(sweep().front_panel_modal_open());
  // The editor takes the keys: the list's row stays.
  ASSERT_TRUE(press_and_wait("Knob CW", [&] {
    return static_cast<SweepDialog*>(sweep().list_editor())->highlighted().has_value();
  }));
  // The same knob step that moved a row before now only highlights something in the editor, so row
  // 1 stays current.
  EXPECT_EQ(sweep().sweep_listbox->currentRow(), 1);
  ASSERT_TRUE(press_and_wait("Esc", [&] { return sweep().list_editor() == nullptr; }));
  EXPECT_FALSE(sweep().front_panel_modal_open());

  // The last row adds a frequency through the keypad.
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return sweep().sweep_listbox->currentRow() == 2; }));
  ASSERT_TRUE(press_and_wait("Enter", [&] { return window->dialogs().keypad() != nullptr; }));
  EXPECT_EQ(window->dialogs().keypad()->title(), "Add list frequency");
  // Closes the keypad without adding anything, so no dialog is left open when the window is
  // closed.
  window->dialogs().close_all();
}

TEST_F(FrontPanelPagesTest, ManTriggerAndEnterOnTriggerStepABusTriggerSweepOnTheUnit) {
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  show(Page::sweep);
  sweep().show_sweep_mode("List");
  sweep().clear_sweep_list();
  // Four points, so that the three triggers sent below stay inside the list and the sweep is still
  // running at the end.
  for (double mhz : {1000.0, 1100.0, 1200.0, 1300.0}) sweep().append_sweep_frequency(mhz);
  make_every_sweep_control_usable();

  // No sweep: "Man Trigger" sends nothing (keys are taken in order, so once
  // the knob step shows, the trigger key has been handled).
  ASSERT_TRUE(press_and_wait("Man Trigger", [] { return true; }));
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == window->nav_button(Page::device); }));
  EXPECT_FALSE(sweep().trigger_command_pending());
  EXPECT_TRUE(idle());
  navigator().clear();

  // Under the bus trigger the sweep does not run on by itself: it stays armed and each trigger
  // moves it one point.
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return idle() && status() == "Sweep armed"; })) << status();
  // The locked form: Sweep on/off and Trigger only.
  EXPECT_EQ(labels_of(window->front_panel().navigation().entries),
            (std::vector<std::string>{"Sweep on/off", "Trigger"}));

  // The instrument's index moves before the window has handled the reply. Waiting also for the
  // pending flag, the tasks and the re-enabled trigger control keeps the next key from meeting a
  // trigger that is still under way.
  auto step_done = [&](int point) {
    return pump_until([&] {
      return sim.instrument->sweep_index() == point && !sweep().trigger_command_pending() && idle() &&
             sweep().trigger_menu->isEnabled();
    });
  };
  ASSERT_TRUE(press_and_wait("Man Trigger", [&] { return sim.instrument->sweep_index() == 1; }));
  ASSERT_TRUE(step_done(1)) << status();
  EXPECT_EQ(status(), "Trigger accepted \u2014 point 1 of 4");

  // While locked the arrows toggle between Trigger and Sweep on/off, Left does nothing.
  ASSERT_TRUE(press_and_wait("Down", [&] { return framed() == sweep().trigger_menu; }));
  // Left does nothing: the knob still toggles from Trigger.
  ASSERT_TRUE(press_and_wait("Left", [] { return true; }));
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == sweep().sweep_button; }));
  ASSERT_TRUE(press_and_wait("Up", [&] { return framed() == sweep().trigger_menu; }));
  // While the sweep is locked, Enter on Trigger sends a trigger instead of opening the options, so
  // the index goes from 1 to 2.
  ASSERT_TRUE(press_and_wait("Enter", [&] { return sim.instrument->sweep_index() == 2; }));
  ASSERT_TRUE(step_done(2)) << status();
  EXPECT_FALSE(sweep().dropdown().is_open()) << "no option list while sweeping";

  ASSERT_TRUE(press_and_wait("Man Trigger", [&] { return sim.instrument->sweep_index() == 3; }));
  ASSERT_TRUE(step_done(3)) << status();
  EXPECT_EQ(status(), "Trigger accepted \u2014 point 3 of 4");
  // Three triggers on four points leave the sweep on, and none of them may have raised a message.
  EXPECT_TRUE(window->confirmed().sweeping.get());
  EXPECT_TRUE(messages(*window).empty());
}

TEST_F(FrontPanelPagesTest, IpConfigurationOpensTheDialogByKeysAndByTouch) {
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  show(Page::device);
  auto* button = window->device().ip_config_button;
  ASSERT_NE(button, nullptr);
  // From no focus: Knob CCW goes to RF, the next to IP Configuration.
  ASSERT_TRUE(press_and_wait("Knob CCW", [&] { return framed() == window->output().rf_button; }));
  ASSERT_TRUE(press_and_wait("Knob CCW", [&] { return framed() == button; }));
  ASSERT_TRUE(press_and_wait("Enter", [&] { return window->network().dialog() != nullptr; }));
  auto* dialog = window->network().dialog();
  EXPECT_TRUE(dialog->opened_from_front_panel());
  // The dialog opens before the helper's answer is in, so its summary is polled; on a timeout the
  // details are printed to show why.
  ASSERT_TRUE(pump_until([dialog] { return dialog->summary().startsWith("Current:"); }, 10000))
      << dialog->details().toStdString();
  // Built from the helper script's reply: current_ip, then subnet_mask, then the mode, with DHCP
  // shown as "Dynamic".
  EXPECT_EQ(dialog->summary(), "Current: 10.1.2.3    Mask: 255.255.0.0    Dynamic");
  // The dialog is gone after this, so the pointer taken above must not be used again; the touch
  // part asks the window for the new one.
  ASSERT_TRUE(press_and_wait("Esc", [&] { return window->network().dialog() == nullptr; }));
  ASSERT_TRUE(pump_until([&] { return framed() == button; }, 5000)) << "the focus returns to its button";

  // By touch: the dialog opens without a front-panel focus.
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(pump_until([&] { return window->network().dialog() != nullptr; }, 5000));
  EXPECT_FALSE(window->network().dialog()->opened_from_front_panel());
  EXPECT_EQ(framed(), nullptr);
  window->network().dialog()->close_dialog();
}

TEST_F(FrontPanelPagesTest, ReferenceSourcesAreChosenByKeysAndTheSpurModeOpensItsDropDown) {
  make_window();
  ASSERT_TRUE(pump_until([this] { return ready(); }, 15000)) << status();
  show(Page::reference);
  auto& reference = window->reference();
  // REFERENCE, ABOUT, Internal Reference, External 10 MHz, Free Running.
  for (const char* label : {"REFERENCE", "ABOUT", "Internal Reference", "External 10 MHz", "Free Running"}) {
    // Five knob steps from no focus, each checked by its label, so a failure names the entry where
    // the walk went wrong.
    ASSERT_TRUE(press_and_wait("Knob CW", [&] { return navigator().current_label() == label; })) << label;
  }
  EXPECT_EQ(framed(), reference.reference_buttons.at("Free Running"));
  ASSERT_TRUE(press_and_wait("Enter", [&] { return idle() && reference.clock_reference.get() == "Free Running"; }))
      << status();
  // Read from the simulated instrument, which shows that the choice reached the unit and not just
  // the window; "Free Running" is stored there as "FREE".
  EXPECT_EQ(sim.instrument->settings().reference_mode, "FREE");

  // The Device page's spur-mode list is the shared touch drop-down; Enter
  // opens it and a second press (Knob Push) closes it.
  show(Page::device);
  auto& device = window->device();
  auto* dropdown_button = device.device_mode_dropdown;
  ASSERT_TRUE(press_and_wait("Down", [&] { return framed() == device.device_name_button; }));
  // (A key repeated within 80 ms counts once, so the next step is the knob.)
  ASSERT_TRUE(press_and_wait("Knob CW", [&] { return framed() == dropdown_button; }));
  ASSERT_TRUE(press_and_wait("Enter", [&] { return device.dropdown().is_open(); }));
  EXPECT_EQ(device.dropdown().source(), dropdown_button);
  EXPECT_EQ(device.dropdown().option_values(), device_mode_options());
  ASSERT_TRUE(press_and_wait("Knob Push", [&] { return !device.dropdown().is_open(); }));
  // A touch on an option chooses it.
  dropdown_button->click();
  // Checked without pumping events, because click() runs the button's handlers before it returns.
  ASSERT_TRUE(device.dropdown().is_open());
  device.dropdown().option_buttons().at(1)->click();
  EXPECT_FALSE(device.dropdown().is_open());
  // The choice goes through a task, so the button's text is compared only once the window is idle
  // again. Option 1 is the one clicked above.
  ASSERT_TRUE(pump_until([&] { return idle() && dropdown_button->text().toStdString() == device_mode_options()[1]; }))
      << status();
}

}  // namespace
}  // namespace zyl::gui::testing
