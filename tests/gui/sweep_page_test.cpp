// The sweep page on a fake unit: trigger controls, the drop-down, the list
// editor and the saved-sweep dialogs.
#include <QFile>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "gui/dialogs/text_keyboard.hpp"
#include "gui/sweep/saved_sweep_folder.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_dialogs.hpp"
#include "gui/widgets/touch_dropdown.hpp"
#include "instrument/sweep_file.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// Reads in binary, so that the CRLF line ends can be compared byte for byte. A file that cannot be
// opened yields an empty string, not an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any file already there. The text is written by its length and in binary, so zero bytes
// and mixed line ends reach the disk unchanged. The parent folder must exist, as nothing is
// created or reported here.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Opens the window on a fake unit and shows the sweep page before each test. Tests act through the
// page's widgets or its methods and then look at three places: the page's values, the message
// boxes and status text, and the calls the fake unit recorded. Work sent to the unit completes
// later and has to be awaited, whereas changes to the page's own controls are checked straight
// after the action.
class SweepPageTest : public WindowFixture {
 protected:
  void SetUp() override {
    make_window();
    window->show_page(Page::sweep);
  }
  SweepArea& sweep() { return window->sweep(); }
  std::string folder() { return sweep().saved_sweep_dir(); }
  std::string status() { return window->state().connection_status.get(); }
  // Taps the list box at a row (or below the rows with -1).
  void tap_list(int row) {
    auto* box = sweep().sweep_listbox;
    // Item rectangles are in viewport coordinates, which is why the events go to the viewport and
    // not to the list box. A row of 0 or more must exist. With -1 the point lies 3 pixels above
    // the lower edge, which is below the rows only while the list is short.
    QPoint at = row >= 0 ? box->visualItemRect(box->item(row)).center()
                         : QPoint(20, box->viewport()->height() - 3);
    QTest::mousePress(box->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(box->viewport(), Qt::LeftButton, {}, at);
    pump_for(20);
  }
  // Includes the closing "Add frequency" row, so a list of two entries gives three strings.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (int i = 0; i < sweep().sweep_listbox->count(); ++i) out.push_back(sweep().sweep_listbox->item(i)->text().toStdString());
    return out;
  }
};

TEST_F(SweepPageTest, TriggerSourcesChosenFromTheDropDown) {
  auto& dropdown = sweep().dropdown();
  sweep().trigger_menu->click();
  ASSERT_TRUE(dropdown.is_open());
  EXPECT_EQ(dropdown.option_values(),
            (std::vector<std::string>{"Internal Trigger", "Manual Trigger", "External Trigger"}));
  // A second press on the button closes the list.
  sweep().trigger_menu->click();
  EXPECT_FALSE(dropdown.is_open());

  sweep().trigger_menu->click();
  // Options are pressed by position in the order checked above: 2 is the external source and 1 the
  // manual one.
  dropdown.option_buttons()[2]->click();
  EXPECT_FALSE(dropdown.is_open());
  EXPECT_EQ(sweep().sweep_trigger.get(), "External Full List") << "Full List stays on from Internal";
  EXPECT_EQ(sweep().trigger_menu->text(), "External Trigger");

  sweep().trigger_menu->click();
  dropdown.option_buttons()[1]->click();
  EXPECT_EQ(sweep().sweep_trigger.get(), "Bus Trigger") << "the manual source switches Full List off";
  EXPECT_EQ(sweep().sweep_button->text(), "Arm Sweep");

  // A tap elsewhere closes an open list without choosing.
  sweep().trigger_menu->click();
  ASSERT_TRUE(dropdown.is_open());
  // The click lands on the list box's parent, not on the list box, so it cannot also open the list
  // editor or the keypad.
  QTest::mouseClick(sweep().sweep_listbox->parentWidget(), Qt::LeftButton);
  EXPECT_FALSE(dropdown.is_open());
  EXPECT_EQ(sweep().sweep_trigger.get(), "Bus Trigger");

  // So does a page change that is not a tap (another client's page).
  sweep().trigger_menu->click();
  ASSERT_TRUE(dropdown.is_open());
  window->show_page(Page::device, false);
  EXPECT_FALSE(dropdown.is_open());
}

TEST_F(SweepPageTest, InfiniteDwellGreysFullListAndTheDwellTime) {
  sweep().select_trigger_option("External Trigger");
  // Full List must be off first, because a full-list trigger value has no per-step dwell to make
  // infinite. The value's text carries the whole combination: [dwell] turns into [inf] when the
  // toggle goes on.
  sweep().toggle_full_list();  // off
  ASSERT_EQ(sweep().sweep_trigger.get(), "External Single Step [dwell]");
  sweep().infinite_dwell_button->click();
  EXPECT_EQ(sweep().sweep_trigger.get(), "External Single Step [inf]");
  EXPECT_FALSE(sweep().full_list_button->isEnabled());
  EXPECT_FALSE(sweep().dwell_button->isEnabled());
  EXPECT_EQ(sweep().infinite_dwell_button->text(), "Infinite Dwell: ON");

  // Internal: neither toggle is usable, and pressing them changes nothing.
  sweep().select_trigger_option("Internal Trigger");
  // Choosing the internal source also drops the infinite dwell, which is why the dwell time can be
  // edited again below. The toggles are called as methods to get past their disabled buttons.
  EXPECT_EQ(sweep().sweep_trigger.get(), "Internal");
  sweep().toggle_infinite_dwell();
  sweep().toggle_full_list();
  EXPECT_EQ(sweep().sweep_trigger.get(), "Internal");
  EXPECT_FALSE(sweep().infinite_dwell_button->isEnabled());
  EXPECT_TRUE(sweep().dwell_button->isEnabled());
  sweep().select_trigger_option("Sideways Trigger");
  EXPECT_EQ(sweep().sweep_trigger_option.get(), "Internal Trigger") << "unknown options are ignored";
}

TEST_F(SweepPageTest, SharedTriggerValueShowsTheLaptopsOwnManualLabel) {
  // The label is a window option read at construction, so the window SetUp made has to be
  // replaced. The framework still calls TearDown after the test, this time for the second window.
  TearDown();
  WindowOptions options;
  options.manual_trigger_label = "Bus Trigger";
  make_window(options);
  // The return value tells whether the section changed anything. One text sets three controls
  // here: the source, infinite dwell on and Full List off. The start of 1.0 MHz is below the
  // unit's lower limit and is raised to 20.0.
  EXPECT_TRUE(sweep().take_section({{"trigger", "Bus Trigger [inf]"}, {"start_mhz", 1.0}}, window->limits()));
  EXPECT_EQ(sweep().sweep_trigger_option.get(), "Bus Trigger");
  EXPECT_TRUE(sweep().sweep_infinite_dwell.get());
  EXPECT_FALSE(sweep().sweep_full_list.get());
  EXPECT_EQ(sweep().sweep_start.get(), 20.0);
  EXPECT_FALSE(sweep().take_section(sweep().current_section(), window->limits())) << "its own section changes nothing";
}

TEST_F(SweepPageTest, TriggerButtonDuringASweepSendsBusTriggersOnlyInBusValues) {
  sweep().select_trigger_option("External Trigger");  // External Full List
  // Puts the window into the sweeping state without a start command, so the fake unit's record
  // holds no start of its own.
  confirm_sweep_running();
  EXPECT_FALSE(sweep().trigger_menu->isEnabled());
  // Called directly because the button is disabled. Even then an external trigger value must not
  // open the option list during a sweep.
  sweep().activate_trigger_control();
  EXPECT_FALSE(sweep().dropdown().is_open());

  // The value is set directly, since the page's settings are locked while sweeping. The option and
  // the toggles are separate values derived from it, so they have to be synchronised before the
  // refresh enables the button.
  sweep().sweep_trigger.set("Bus Trigger");
  sweep().sync_trigger_controls_from_value();
  window->refresh();
  EXPECT_TRUE(sweep().trigger_menu->isEnabled());
  sweep().trigger_menu->click();
  EXPECT_FALSE(sweep().dropdown().is_open());
  ASSERT_TRUE(pump_until([&] { return !sweep().trigger_command_pending() && connected_and_idle(); }));
  auto calls = unit->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "send_bus_trigger"), 1);
  // The sweep still has its default range of 100 to 2000 MHz in steps of 10, which gives (2000 -
  // 100) / 10 + 1 = 191 points.
  EXPECT_EQ(status(), "Trigger accepted \u2014 point 1 of 191");
}

TEST_F(SweepPageTest, ListEditorAddsEditsAndDeletesEntries) {
  sweep().sweep_mode_buttons["List"]->click();
  EXPECT_EQ(rows(), std::vector<std::string>{"Add frequency"});
  // A tap below the rows opens the same keypad as the "Add frequency" row, which the second entry
  // uses.
  tap_list(-1);
  auto* pad = window->dialogs().keypad();
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->title(), "Add list frequency");
  pad->set_text("2450.5");
  pad->apply_with_unit("MHz");
  tap_list(1);  // the "Add frequency" row
  window->dialogs().keypad()->set_text("20");
  window->dialogs().keypad()->apply_with_unit("MHz");
  // Values are kept in MHz and displayed in the unit that suits them: 2450.5 is displayed as
  // 2.4505 GHz, while 20 stays in MHz.
  EXPECT_EQ(rows(), (std::vector<std::string>{"1.  2.4505 GHz", "2.  20 MHz", "Add frequency"}));
  EXPECT_EQ(sweep().list_count_label->text(), "List count: 2");

  tap_list(0);
  // The cast gives null if another kind of widget is open, so the check after it covers both a
  // missing and a wrong editor.
  auto* editor = qobject_cast<ListEntryEditor*>(sweep().list_editor());
  ASSERT_NE(editor, nullptr);
  editor->edit_button->click();
  ASSERT_NE(window->dialogs().keypad(), nullptr);
  EXPECT_EQ(window->dialogs().keypad()->title(), "Edit list frequency");
  window->dialogs().keypad()->set_text("3");
  window->dialogs().keypad()->apply_with_unit("GHz");
  // Applying 3 with GHz stores 3000.0 and replaces the entry in place, so the order of the list is
  // unchanged.
  EXPECT_EQ(sweep().sweep_list_values(), (std::vector<double>{3000.0, 20.0}));

  tap_list(0);
  // The editor is fetched again because each tap opens one anew; the pointer from the edit above
  // must not be used any more.
  editor = qobject_cast<ListEntryEditor*>(sweep().list_editor());
  ASSERT_NE(editor, nullptr);
  editor->delete_button->click();
  EXPECT_EQ(sweep().sweep_list_values(), (std::vector<double>{20.0}));
  // Deleting renumbers the rest: the former second entry now reads "1.".
  EXPECT_EQ(rows(), (std::vector<std::string>{"1.  20 MHz", "Add frequency"}));

  sweep().clear_list_button->click();
  EXPECT_TRUE(sweep().sweep_list_values().empty());
}

TEST_F(SweepPageTest, ListIsLockedWhileASweepRuns) {
  sweep().show_sweep_mode("List");
  sweep().append_sweep_frequency(1000.0);
  confirm_sweep_running();
  EXPECT_FALSE(sweep().sweep_listbox->isEnabled());
  EXPECT_FALSE(sweep().clear_list_button->isEnabled());
  EXPECT_EQ(rows(), (std::vector<std::string>{"1.  1 GHz", "Add frequency"})) << "still shown";
  // The command passed in would really empty the list, so the entry still being there shows that
  // the guard did not run it.
  window->run_guarded_command([this] { sweep().clear_sweep_list(); }, sweep().clear_list_button, false);
  EXPECT_EQ(sweep().sweep_list_values().size(), 1u);
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Sweep running|Sweep must be turned off before settings can be changed."});
}

TEST_F(SweepPageTest, SaveDialogWritesTheListAndReplacesAnExistingFile) {
  sweep().show_sweep_mode("List");
  sweep().append_sweep_frequency(2450.0);
  sweep().append_sweep_frequency(20.0);
  sweep().save_list_button->click();
  auto* dialog = sweep().save_dialog();
  ASSERT_NE(dialog, nullptr);
  // The name is typed on the text keyboard that opens with the dialog.
  ASSERT_TRUE(pump_until([&] { return window->dialogs().text_keyboard() != nullptr; }));
  // The keys go to the keyboard, and the name reaches the dialog's entry field only after
  // accept_text, hence the wait before saving.
  auto* keyboard = window->dialogs().text_keyboard();
  for (const char* key : {"r", "u", "n", " ", "1"}) keyboard->type_key(key);
  keyboard->accept_text();
  ASSERT_TRUE(pump_until([&] { return dialog->name_entry->text() == "run 1"; }));
  dialog->save_button->click();
  std::string path = folder() + "/run 1.csv";
  // The page holds MHz but the file holds whole hertz, so 2450.0 becomes 2450000000. The extension
  // is added to the typed name.
  EXPECT_EQ(file_text(path), "mode,list\r\nfrequency_hz\r\n2450000000\r\n20000000\r\n");
  EXPECT_EQ(sweep().save_dialog(), nullptr);
  // Saving also sends the sweep to the unit. That task has to finish before the second save starts
  // another.
  ASSERT_TRUE(pump_until([&] { return connected_and_idle() && status() == "Sweep loaded to RAM"; })) << status();

  // The same name again replaces the file without asking.
  sweep().show_sweep_mode("Frequency");
  sweep().save_list_button->click();
  // A name that already ends in .csv does not get a second extension, so this addresses the same
  // file as before.
  sweep().save_dialog()->set_name("run 1.csv");
  sweep().save_dialog()->save();
  EXPECT_EQ(file_text(path), "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n100000000,2000000000,10000000,500\r\n");
  window->dialogs().close_all();
}

TEST_F(SweepPageTest, FailedSavesSayWhyAndLeaveTheOldFile) {
  // Holds 1000 MHz, while the later attempts would write 3000 MHz, so a replaced or partly written
  // file cannot pass for the old one.
  write_file(folder() + "/keep.csv", "mode,list\r\nfrequency_hz\r\n1000000000\r\n");
  sweep().show_sweep_mode("List");  // with an empty list
  sweep().save_sweep();
  auto* dialog = sweep().save_dialog();
  dialog->set_name("keep");
  dialog->save();
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Unable to save sweep|The sweep list is empty."});
  close_messages(*window);
  // The same dialog object serves the remaining attempts, which is why it must survive each
  // refusal.
  EXPECT_EQ(sweep().save_dialog(), dialog) << "the dialog stays open";
  dialog->set_name("  ");
  dialog->save();
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Unable to save sweep|Enter a file name."});
  close_messages(*window);

  sweep().append_sweep_frequency(3000.0);
  // The reason after the title depends on the system, so only the title is compared. An ASSERT
  // failing in here leaves the lambda, not the test.
  const auto expect_refused_and_old_file_kept = [&](const char* why) {
    auto boxes = messages(*window);
    ASSERT_EQ(boxes.size(), 1u) << why;
    EXPECT_EQ(boxes[0].rfind("Unable to save sweep|", 0), 0u) << why << ": " << boxes[0];
    EXPECT_EQ(file_text(folder() + "/keep.csv"), "mode,list\r\nfrequency_hz\r\n1000000000\r\n") << why;
    close_messages(*window);
  };

  // A full disk: writes past a few bytes fail, for root as for anyone.
  {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error that the save can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // The copy keeps the hard limit and lowers only the soft one, so the old value can be put back
    // without privileges. Eight bytes are less than the file's first line, "mode,list" with its
    // line end, so the save cannot complete.
    struct rlimit tiny = before;
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    dialog->set_name("keep");
    dialog->save();
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The limit and the handler apply to the whole process. Both are restored before the checks,
    // whose own output might otherwise hit the limit.
    std::signal(SIGXFSZ, old_handler);
    expect_refused_and_old_file_kept("full disk");
  }
  // A name starting with a dot marks a temporary file, which a failed save has to remove along
  // with leaving keep.csv alone.
  for (const auto& entry : std::filesystem::directory_iterator(folder()))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary left behind: " << entry.path();

  // A folder that cannot be written (permissions do not hold for root).
  if (::geteuid() != 0) {
    // Reading and entering stay allowed but creating files does not. Full rights come back before
    // the checks, so the file can be compared and the folder removed afterwards.
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    dialog->set_name("keep");
    dialog->save();
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    expect_refused_and_old_file_kept("read-only folder");
  }
  window->dialogs().close_all();
}

TEST_F(SweepPageTest, LoadDialogLoadsDeletesAndKeepsTheListOnABadFile) {
  // Exercises what the reader must tolerate: a byte order mark, bare line feeds, a quoted number,
  // spaces around a cell and exponent notation. The two rows read as 2450.123456 and 1000 MHz.
  write_file(folder() + "/b_list.csv", "\xEF\xBB\xBFmode,list\nfrequency_hz\n\"2450123456\"\n 1e9 \n");
  // Two of these values are out of range on purpose: a stop of 5e10 Hz, or 50000 MHz, and a step
  // of 0.
  write_file(folder() + "/a_sweep.csv", "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n1e8,5e10,0,20\r\n");
  write_file(folder() + "/c_bad.csv", "mode,list\r\nfrequency_hz\r\n1000000000\r\ntwelve\r\n");
  write_file(folder() + "/notes.txt", "not a sweep");
  sweep().show_sweep_mode("List");
  sweep().append_sweep_frequency(777.0);

  sweep().load_list_button->click();
  auto* dialog = sweep().load_dialog();
  ASSERT_NE(dialog, nullptr);
  // Sorted by name, and notes.txt is left out because only .csv files are offered.
  EXPECT_EQ(dialog->files(), (std::vector<std::string>{"a_sweep.csv", "b_list.csv", "c_bad.csv"}));
  dialog->load_button->click();  // nothing selected: nothing happens
  EXPECT_EQ(sweep().load_dialog(), dialog);
  dialog->delete_button->click();
  // Exactly one box is present after both presses, so the Load press before it raised none.
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Load sweep|Select a saved sweep first."});
  close_messages(*window);

  // A bad cell: the message names it and the list stays.
  dialog->select_file("c_bad.csv");
  dialog->load_button->click();
  auto boxes = messages(*window);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("Unable to load sweep|", 0), 0u) << boxes[0];
  EXPECT_NE(boxes[0].find("twelve"), std::string::npos) << boxes[0];
  close_messages(*window);
  // The first row of the bad file was valid, yet 1000 MHz is not in the list: the file is read
  // completely before anything on the page is replaced.
  EXPECT_EQ(sweep().sweep_list_values(), std::vector<double>{777.0});

  dialog->select_file("b_list.csv");
  dialog->load_button->click();
  EXPECT_EQ(sweep().load_dialog(), nullptr);
  EXPECT_EQ(status(), "Loaded b_list.csv");
  EXPECT_EQ(sweep().sweep_list_values(), (std::vector<double>{2450.123456, 1000.0}));
  EXPECT_EQ(sweep().sweep_mode.get(), "List");

  // The frequency form, clamped to the unit's limits; the dwell as written.
  sweep().load_sweep_list();
  sweep().load_dialog()->select_file("a_sweep.csv");
  sweep().load_dialog()->load();
  EXPECT_EQ(sweep().sweep_mode.get(), "Frequency");
  EXPECT_EQ(sweep().sweep_start.get(), 100.0);
  // 50000 MHz is lowered to the 22000 upper limit. The step of 0 is raised to 0.000001 MHz, which
  // is 1 Hz.
  EXPECT_EQ(sweep().sweep_stop.get(), 22000.0);
  EXPECT_EQ(sweep().sweep_step.get(), 0.000001);
  EXPECT_EQ(sweep().sweep_dwell.get(), 20.0);

  sweep().load_sweep_list();
  // Loading closed the earlier dialog, so the pointer has to be fetched again.
  dialog = sweep().load_dialog();
  dialog->select_file("c_bad.csv");
  dialog->delete_button->click();
  EXPECT_EQ(dialog->files(), (std::vector<std::string>{"a_sweep.csv", "b_list.csv"}));
  EXPECT_EQ(dialog->file_list->count(), 2);
  // The selection is cleared with the file, so a second press on Delete cannot act on a name that
  // is gone.
  EXPECT_FALSE(dialog->selected_file().has_value());
  EXPECT_FALSE(std::filesystem::exists(folder() + "/c_bad.csv"));
  EXPECT_EQ(status(), "Deleted c_bad.csv");
  dialog->cancel_button->click();
  EXPECT_EQ(sweep().load_dialog(), nullptr);
}

TEST_F(SweepPageTest, AHardwareFaultEndsTheTriggerMonitorAndTheProgress) {
  sweep().select_trigger_option("External Trigger");
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return status() == "Sweep armed"; })) << status();
  EXPECT_TRUE(sweep().monitoring());
  EXPECT_EQ(sweep().progress_mode(), ProgressMode::waiting);
  EXPECT_TRUE(window->output().progress_shown());
  // No events are processed between this call and the checks, so the monitor and the progress bar
  // must have stopped by the time it returns.
  window->mark_hardware_fault(std::make_exception_ptr(std::runtime_error("gone")), false, "monitor external trigger");
  EXPECT_FALSE(sweep().monitoring());
  EXPECT_EQ(sweep().progress_mode(), ProgressMode::off);
  EXPECT_FALSE(window->output().progress_shown());
}

TEST_F(SweepPageTest, DisconnectingDuringAnArmedSweepLeavesNothingOfTheRunBehind) {
  sweep().select_trigger_option("External Trigger");
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return status() == "Sweep armed"; })) << status();
  ASSERT_TRUE(sweep().monitoring());
  window->lifecycle().disconnect_selected_device();
  EXPECT_FALSE(sweep().monitoring());
  EXPECT_EQ(sweep().progress_mode(), ProgressMode::off);
  EXPECT_FALSE(window->output().progress_shown());
  EXPECT_FALSE(sweep().trigger_command_pending());
  // Gives a poll already scheduled at the disconnect the time to fire; it must not start the
  // monitor again.
  pump_for(600);
  EXPECT_FALSE(sweep().monitoring()) << "no poll of the unit after the disconnect";
}

TEST_F(SweepPageTest, AStartTheUnitCannotMakeSafeIsRejectedWithItsReason) {
  // The fake unit now refuses to confirm that RF and sweep are off, a condition the start requires
  // before it configures anything.
  unit->confirm_shutdown = false;
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return !messages(*window).empty(); }));
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"Sweep rejected|Unable to confirm RF OFF and sweep OFF before configuring sweep"});
  EXPECT_EQ(status(), "Sweep rejected");
  EXPECT_FALSE(window->state().sweep_transition_pending);
  auto calls = unit->calls();
  // Matches the prefix, so it covers each configuring call whatever kind of sweep it is for.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("configure_", 0) == 0; }), 0)
      << "nothing configured on an unsafe unit";
}

TEST_F(SweepPageTest, BusTriggerFullListRunsTheWholeListFromItsFirstTrigger) {
  sweep().select_trigger_option("Manual Trigger");
  // Choosing the manual source switches Full List off, so it is turned on again afterwards; the
  // other order would end in plain "Bus Trigger".
  sweep().toggle_full_list();
  ASSERT_EQ(sweep().sweep_trigger.get(), "Bus Trigger Full List");
  sweep().sweep_button->click();
  ASSERT_TRUE(pump_until([&] { return status() == "Sweep armed"; })) << status();
  EXPECT_EQ(sweep().sweep_button->text(), "Disarm Sweep");
  EXPECT_EQ(window->output().rf_button->text(), "RF OFF") << "armed, not yet triggered";
  sweep().trigger_menu->click();
  ASSERT_TRUE(pump_until([&] { return status() == "Trigger accepted — full list started"; })) << status();
  EXPECT_TRUE(sweep().external_trigger_seen());
  // Unlike the step-by-step bus sweep, no further trigger is wanted once the list runs, so the
  // trigger button locks and the progress goes by time instead of by point.
  EXPECT_FALSE(sweep().bus_trigger_available()) << "one trigger runs the list";
  EXPECT_FALSE(sweep().trigger_menu->isEnabled());
  EXPECT_EQ(sweep().progress_mode(), ProgressMode::timed);
  EXPECT_EQ(sweep().sweep_button->text(), "Stop Sweep");
  // A state pushed by the unit between points still shows RF on.
  DeviceState pushed = unit->current();
  pushed.rf_state = RFState::OFF;
  window->apply_device_state(pushed);
  EXPECT_EQ(window->output().rf_button->text(), "RF ON");
}

TEST_F(SweepPageTest, FrontPanelKeysWorkTheListEditorAndTheFileDialogs) {
  sweep().show_sweep_mode("List");
  for (double mhz : {1000.0, 2000.0, 3000.0}) sweep().append_sweep_frequency(mhz);
  auto& dialogs = window->dialogs();
  // The index counts from 0, so 1 opens the second entry, 2000 MHz.
  sweep().open_sweep_frequency_editor(1);
  EXPECT_TRUE(dialogs.dispatch_key("Down"));   // Cancel -> Delete
  EXPECT_TRUE(dialogs.dispatch_key("7"));      // consumed without effect
  EXPECT_TRUE(dialogs.dispatch_key("Enter"));  // deletes entry 2 of 3
  EXPECT_EQ(sweep().sweep_list_values(), (std::vector<double>{1000.0, 3000.0}));
  EXPECT_EQ(sweep().list_editor(), nullptr);

  sweep().save_sweep();
  auto* save = sweep().save_dialog();
  ASSERT_TRUE(pump_until([&] { return dialogs.text_keyboard() != nullptr; }));
  // The key may well be taken, but by the keyboard in front; the save dialog must not gain a
  // highlight from it.
  EXPECT_FALSE(dialogs.dispatch_key("Knob CW") && save->highlighted()) << "the keyboard has the keys";
  dialogs.text_keyboard()->close_keyboard();
  // The keyboard's closing is awaited because the save dialog receives keys only once it is gone.
  ASSERT_TRUE(pump_until([&] { return dialogs.text_keyboard() == nullptr; }));
  save->set_name("keys");
  dialogs.dispatch_key("Enter");  // only highlights the name
  EXPECT_EQ(save->highlighted(), 0);
  EXPECT_EQ(dialogs.text_keyboard(), nullptr);
  // Enter put the highlight on item 0, the name. Two clicks of the knob move it to item 2, which
  // the push then activates.
  dialogs.dispatch_key("Knob CW");
  dialogs.dispatch_key("Knob CW");
  dialogs.dispatch_key("Knob Push");  // "Save"
  EXPECT_TRUE(std::filesystem::exists(folder() + "/keys.csv"));
  EXPECT_EQ(sweep().save_dialog(), nullptr);

  sweep().load_sweep_list();
  auto* load = sweep().load_dialog();
  ASSERT_NE(load, nullptr);
  ASSERT_EQ(load->files(), std::vector<std::string>{"keys.csv"});
  // The list is emptied so that the values found after loading can only have come from the file.
  sweep().clear_sweep_list();
  dialogs.dispatch_key("Enter");  // selects the file
  EXPECT_EQ(load->selected_file(), std::optional<std::string>("keys.csv"));
  dialogs.dispatch_key("Enter");  // loads it
  EXPECT_EQ(sweep().load_dialog(), nullptr);
  EXPECT_EQ(sweep().sweep_list_values(), (std::vector<double>{1000.0, 3000.0}));
  // Lets the work started by saving and loading finish before the window is torn down.
  ASSERT_TRUE(pump_until([&] { return connected_and_idle(); }));
}

TEST_F(SweepPageTest, BadFilesGetTheirMessageAndTheListAndSetupStay) {
  sweep().show_sweep_mode("List");
  sweep().append_sweep_frequency(777.0);
  sweep().sweep_start.set(123.0);
  // The message is compared as a prefix. An empty one matches any text, which leaves only the
  // later check that the error says something at all.
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // start of the message
  };
  const Case cases[] = {
      {"empty.csv", "", "Saved sweep file is empty."},
      {"blank_rows.csv", " , \r\n\r\n,,\n", "Saved sweep file is empty."},
      {"one_row.csv", "1e9\r\n", "Saved sweep file is empty."},
      {"no_entries.csv", "mode,list\r\nfrequency_hz\r\n", "Saved list has no frequencies."},
      {"incomplete.csv", "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n1e8,2e9,1e7\r\n",
       "Saved frequency sweep is incomplete."},
      {"bad_start.csv", "mode,frequency\r\nstart_hz,stop_hz,step_hz,dwell_ms\r\n1e8,two,1e7,5\r\n", "Line 3"},
      {"binary.csv", std::string("\x00\xff\xfe\x01garbage\x80", 12), ""},
      {"huge.csv", "mode,list\r\nfrequency_hz\r\n" + std::string(2 * 1024 * 1024, '1'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(folder() + "/" + c.name, c.text);
    try {
      // Reads the file without the dialog, so the error can be caught here. Returning normally
      // counts as a failure, and an exception of another type would leave the test and fail it as
      // well.
      sweep().read_sweep_csv(folder() + "/" + c.name);
      ADD_FAILURE() << "loaded";
    } catch (const instrument::SweepFileError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
      EXPECT_FALSE(std::string(error.what()).empty());
    }
    // Checked after each file, so a value changed by one case is reported under that case's name.
    EXPECT_EQ(sweep().sweep_list_values(), std::vector<double>{777.0});
    EXPECT_EQ(sweep().sweep_start.get(), 123.0);
    EXPECT_EQ(sweep().sweep_mode.get(), "List");
  }
}

TEST(SavedSweepFolder, BesideTheProgramWhenPossibleElseThePerUserFolder) {
  QTemporaryDir root;
  std::string program = root.filePath("bin").toStdString();
  std::string user = root.filePath("user/data").toStdString();
  std::filesystem::create_directories(program);
  EXPECT_EQ(choose_saved_sweep_dir(QString::fromStdString(program), QString::fromStdString(user)),
            program + "/saved_sweeps");
  // Choosing the folder also creates it; the caller receives a path that is ready for use.
  EXPECT_TRUE(std::filesystem::is_directory(program + "/saved_sweeps"));

  // The folder cannot be made beside the program (here: its place is taken
  // by a file), so it goes to the per-user data folder, made as needed.
  std::string blocked = root.filePath("opt").toStdString();
  std::filesystem::create_directories(blocked);
  write_file(blocked + "/saved_sweeps", "a file, not a folder");
  std::string chosen = choose_saved_sweep_dir(QString::fromStdString(blocked), QString::fromStdString(user));
  // Neither "user" nor "data" existed before, so the missing parent folders are made as well.
  EXPECT_EQ(chosen, user + "/saved_sweeps");
  EXPECT_TRUE(std::filesystem::is_directory(chosen));

  if (::geteuid() != 0) {
    // An installed program: its folder cannot be written.
    std::string installed = root.filePath("usr/bin").toStdString();
    std::filesystem::create_directories(installed);
    std::filesystem::permissions(installed, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    chosen = choose_saved_sweep_dir(QString::fromStdString(installed), QString::fromStdString(user));
    // Rights are restored right after the call, so that the temporary directory can be removed at
    // the end.
    std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
    EXPECT_EQ(chosen, user + "/saved_sweeps");
  }
  // Installed in a system folder: the per-user folder even for root, who
  // could write beside the program.
  for (const char* system : {"/usr/bin", "/usr/bin/", "/usr/local/bin", "/bin"})
    EXPECT_TRUE(is_system_program_folder(system)) << system;
  // Folders that must not count as system ones: the temporary one, a separate tree under /opt, and
  // /usr/lib, which shares its parent with /usr/bin.
  for (std::string other : {program, std::string("/opt/zyl/bin"), std::string("/usr/lib")})
    EXPECT_FALSE(is_system_program_folder(QString::fromStdString(other))) << other;
  EXPECT_EQ(choose_saved_sweep_dir("/usr/bin", QString::fromStdString(user)), user + "/saved_sweeps");

  // Windows' Program Files folders, as its environment names them, and the
  // folders an installer makes in them; case does not matter there.
  const std::string program_files = root.filePath("Program Files").toStdString();
  std::filesystem::create_directories(program_files + "/Oltrana/Maroth Series GUI");
  ::setenv("ProgramW6432", program_files.c_str(), 1);
  EXPECT_TRUE(is_system_program_folder(QString::fromStdString(program_files)));
  EXPECT_TRUE(is_system_program_folder(QString::fromStdString(program_files + "/Oltrana/Maroth Series GUI")));
  EXPECT_TRUE(is_system_program_folder(root.filePath("PROGRAM FILES/Oltrana")));
  // The name merely begins with the same text. The comparison must stop at a path separator, or
  // this sibling folder would be taken for the real one.
  EXPECT_FALSE(is_system_program_folder(QString::fromStdString(program_files + " (old)/Oltrana")));
  EXPECT_EQ(choose_saved_sweep_dir(QString::fromStdString(program_files + "/Oltrana/Maroth Series GUI"),
                                   QString::fromStdString(user)),
            user + "/saved_sweeps");
  ::unsetenv("ProgramW6432");
  // The variable is looked up on each call, so the same path stops counting as soon as it is
  // unset.
  EXPECT_FALSE(is_system_program_folder(QString::fromStdString(program_files)));

  write_file(root.filePath("no_user").toStdString(), "a file");
  // Both places are blocked: a file holds the name beside the program, and another file stands
  // where the parent of the data folder would have to be. With no folder to return, the function
  // throws.
  EXPECT_THROW(choose_saved_sweep_dir(QString::fromStdString(blocked), root.filePath("no_user/data")),
               std::runtime_error);
}

// Both windows share one per-user folder; what either saved in its own
// folder before is copied in once, when the shared one is first made.
TEST(SavedSweepFolder, TheSharedPerUserFolderTakesInTheEarlierFoldersOnce) {
  QTemporaryDir root;
  const std::string data = root.filePath("share").toStdString();
  std::filesystem::create_directories(data + "/zyl-laptop/saved_sweeps");
  std::filesystem::create_directories(data + "/zyl-gui/saved_sweeps");
  // The two bench.csv files have different contents, so the copy's text tells which folder it came
  // from.
  write_file(data + "/zyl-laptop/saved_sweeps/bench.csv", "laptop");
  write_file(data + "/zyl-laptop/saved_sweeps/notes.txt", "not a sweep");
  write_file(data + "/zyl-gui/saved_sweeps/bench.csv", "touch screen");
  write_file(data + "/zyl-gui/saved_sweeps/panel.csv", "panel");
  // The order sets the priority: on a shared name the copy from the folder listed first is kept.
  const QStringList earlier = {QString::fromStdString(data + "/zyl-laptop"), QString::fromStdString(data + "/zyl-gui")};
  const QString shared = QString::fromStdString(data + "/zyl-signal-generator");

  // The program folder is a system one, so the choice goes straight to the per-user folder. It
  // does not exist yet, and that is what starts the copying.
  const std::string chosen = choose_saved_sweep_dir("/usr/bin", shared, earlier);
  EXPECT_EQ(chosen, data + "/zyl-signal-generator/saved_sweeps");
  EXPECT_EQ(instrument::list_sweep_files(chosen), (std::vector<std::string>{"bench.csv", "panel.csv"}));
  EXPECT_EQ(file_text(chosen + "/bench.csv"), "laptop") << "the first earlier folder wins a name both hold";
  EXPECT_TRUE(std::filesystem::exists(data + "/zyl-gui/saved_sweeps/panel.csv")) << "the earlier folders stay";

  // Once made, the shared folder is the operator's: a file deleted there
  // does not come back.
  std::filesystem::remove(chosen + "/panel.csv");
  // The folder now exists, so the second call copies nothing, although panel.csv is still present
  // in the earlier folder.
  EXPECT_EQ(choose_saved_sweep_dir("/usr/bin", shared, earlier), chosen);
  EXPECT_EQ(instrument::list_sweep_files(chosen), std::vector<std::string>{"bench.csv"});
}

}  // namespace
}  // namespace zyl::gui::testing
