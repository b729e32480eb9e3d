// The dialogs as the front panel works them: whose handler has the keys when
// dialogs stack up, where the black frame is while a dialog is open and where
// it goes when the dialog closes, and the sweep dialogs' own key rules.
#include <QLabel>
#include <filesystem>
#include <fstream>

#include "gui/device/device_page.hpp"
#include "gui/frontpanel/front_panel.hpp"
#include "gui/network/ip_config_dialog.hpp"
#include "gui/network/network_area.hpp"
#include "gui/shell/number_format.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_dialogs.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

// The colour the row highlight's label is painted in, away from its text.
QColor painted_background(const RowOverlay& overlay) {
  QLabel* label = overlay.label();
  if (!label) return {};
  QImage image = label->grab().toImage();
  return image.pixelColor(image.width() - 2, 1);
}

class DialogKeysTest : public WindowFixture {
 protected:
  void SetUp() override { make_window(); }

  FrontPanel& panel() { return window->front_panel(); }
  QWidget* framed() { return panel().highlighted_widget(); }
  SweepArea& sweep() { return window->sweep(); }
  void key(PanelKey k) {
    panel().handle_key(k);
    QApplication::processEvents();
  }
  // The page's focus on a control, as the keys would have put it there.
  void focus(Page page, const std::string& label) {
    window->show_page(page);
    QApplication::processEvents();
    ASSERT_TRUE(panel().navigator().apply_label(panel().navigation().entries, label)) << label;
  }
  void list_page(const std::vector<double>& list) {
    window->show_page(Page::sweep);
    sweep().show_sweep_mode("List");
    sweep().clear_sweep_list();
    for (double mhz : list) sweep().append_sweep_frequency(mhz);
  }
  // The front panel's row highlight in the sweep list: its text, or empty.
  QString sweep_row_overlay() {
    auto* frame = sweep().sweep_listbox->viewport()->findChild<QFrame*>("sweep_list_row_highlight");
    if (!frame || frame->isHidden()) return {};
    return frame->findChild<QLabel*>()->text();
  }
  void write_saved_list(const std::string& name) {
    std::ofstream(std::filesystem::path(sweep().saved_sweep_dir()) / name) << "Mode,List\nFrequency (Hz)\n1000000000\n";
  }
};

TEST_F(DialogKeysTest, KeyHandlersStackAndOnlyTheirOwnerRemovesOne) {
  auto& dialogs = window->dialogs();
  std::vector<std::string> seen;
  int a_resumed = 0;
  QObject owner;
  auto a = dialogs.push_key_handler(
      &owner,
      [&](PanelKey) {
        seen.push_back("a");
        return true;
      },
      [&] { ++a_resumed; });
  auto b = dialogs.push_key_handler(&owner, [&](PanelKey key) {
    seen.push_back("b");
    return key != PanelKey::esc;  // b lets Esc through
  });
  EXPECT_TRUE(dialogs.dispatch_key(PanelKey::up));
  EXPECT_TRUE(dialogs.dispatch_key(PanelKey::esc));
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b", "a"})) << "newest first, down the stack";

  // Removing the one on top hands the keys to the one below, which redraws.
  dialogs.remove_key_handler(b);
  dialogs.remove_key_handler(b);  // already gone: no harm, and a stays
  ASSERT_TRUE(pump_until([&] { return a_resumed == 1; }, 2000));
  seen.clear();
  dialogs.dispatch_key(PanelKey::up);
  EXPECT_EQ(seen, std::vector<std::string>{"a"});

  // Removing one below the top leaves the top one in charge, resuming nobody.
  auto c = dialogs.push_key_handler(&owner, [&](PanelKey) {
    seen.push_back("c");
    return true;
  });
  dialogs.remove_key_handler(a);
  pump_for(50);
  EXPECT_EQ(a_resumed, 1);
  seen.clear();
  dialogs.dispatch_key(PanelKey::up);
  EXPECT_EQ(seen, std::vector<std::string>{"c"});
  dialogs.remove_key_handler(c);
  EXPECT_FALSE(dialogs.has_key_handler());
  EXPECT_FALSE(dialogs.dispatch_key(PanelKey::up)) << "the page's navigation has the keys again";

  // A dialog destroyed without closing takes its handler with it.
  {
    QObject dialog;
    dialogs.push_key_handler(&dialog, [](PanelKey) { return true; });
    EXPECT_TRUE(dialogs.has_key_handler());
  }
  EXPECT_FALSE(dialogs.has_key_handler());
  EXPECT_FALSE(dialogs.dispatch_key(PanelKey::up));
}

TEST_F(DialogKeysTest, AMessageBoxFramesItsOkButtonAndGivesTheFocusBack) {
  focus(Page::cw, "RF");
  QWidget* page_control = framed();
  ASSERT_NE(page_control, nullptr);
  auto* box = window->dialogs().show_message("Sweep running", "Sweep must be turned off before settings can be changed.");
  ASSERT_TRUE(pump_until([&] { return framed() == box->ok_button(); }, 2000)) << "the OK button shows the focus";
  key(PanelKey::knob_cw);  // swallowed by the box
  EXPECT_EQ(framed(), box->ok_button());
  key(PanelKey::back);
  EXPECT_TRUE(window->dialogs().open_messages().empty());
  ASSERT_TRUE(pump_until([&] { return framed() == page_control; }, 2000)) << "back on the page's control";

  // Two boxes: the newer one has the frame, and when it closes the older one's
  // OK has it again.
  auto* first = window->dialogs().show_message("First", "Older box.");
  auto* second = window->dialogs().show_message("Second", "Newer box.");
  ASSERT_TRUE(pump_until([&] { return framed() == second->ok_button(); }, 2000));
  key(PanelKey::enter);
  ASSERT_TRUE(pump_until([&] { return framed() == first->ok_button(); }, 2000));
  key(PanelKey::enter);
  ASSERT_TRUE(pump_until([&] { return framed() == page_control; }, 2000));

  // Opened with no focus on the page: the frame goes with the box.
  panel().navigator().clear();
  box = window->dialogs().show_message("Not connected", "Connect first.");
  ASSERT_TRUE(pump_until([&] { return framed() == box->ok_button(); }, 2000));
  key(PanelKey::enter);
  ASSERT_TRUE(pump_until([&] { return framed() == nullptr; }, 2000));
  EXPECT_FALSE(panel().navigator().focused());
}

TEST_F(DialogKeysTest, AMessageOverTheIpDialogHandsItsKeysBack) {
  focus(Page::device, "IP Configuration");
  key(PanelKey::enter);
  auto* dialog = window->network().dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(dialog->opened_from_front_panel());
  ASSERT_EQ(dialog->focus_index(), 0) << "opened by Enter: its own focus from the start";
  EXPECT_EQ(framed(), dialog->focus_buttons()[0]);

  window->dialogs().show_message("Unable to apply", "Something went wrong.");
  key(PanelKey::knob_cw);
  EXPECT_EQ(dialog->focus_index(), 0) << "the message has the keys";
  key(PanelKey::enter);
  ASSERT_TRUE(window->dialogs().open_messages().empty());
  ASSERT_TRUE(pump_until([&] { return framed() == dialog->focus_buttons()[0]; }, 2000))
      << "the dialog's focus is drawn again";
  key(PanelKey::knob_cw);
  EXPECT_EQ(dialog->focus_index(), 1) << "and the dialog has the keys again";

  // The dialog closing under a message leaves the message its keys.
  auto* box = window->dialogs().show_message("Late", "A message over the dialog.");
  dialog->close_dialog();
  EXPECT_EQ(window->network().dialog(), nullptr);
  key(PanelKey::knob_cw);
  EXPECT_EQ(window->dialogs().open_messages(), std::vector<MessageDialog*>{box});
  key(PanelKey::enter);
  EXPECT_TRUE(window->dialogs().open_messages().empty());
  EXPECT_FALSE(window->dialogs().has_key_handler());
  ASSERT_TRUE(pump_until([&] { return framed() == window->device().ip_config_button; }, 2000))
      << "the focus is back on the dialog's button";
}

TEST_F(DialogKeysTest, TheListEditorStartsOnCancelAndReturnsToItsRow) {
  list_page({1000.0, 2000.0, 3000.0});
  focus(Page::sweep, "List");
  key(PanelKey::down);
  ASSERT_TRUE(panel().navigator().list_active());
  key(PanelKey::knob_cw);
  ASSERT_EQ(sweep().sweep_listbox->currentRow(), 1);

  // Cancel: the same row again.
  key(PanelKey::enter);
  auto* editor = static_cast<ListEntryEditor*>(sweep().list_editor());
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(pump_until([&] { return framed() == editor->cancel_button; }, 2000)) << "Cancel is highlighted";
  key(PanelKey::enter);
  ASSERT_EQ(sweep().list_editor(), nullptr);
  ASSERT_TRUE(pump_until([&] { return sweep_row_overlay() == sweep().sweep_listbox->item(1)->text(); }, 2000));
  EXPECT_TRUE(panel().navigator().list_active());

  // Delete: the following entry takes the row, and the overlay shows it, not the
  // deleted one.
  key(PanelKey::enter);
  editor = static_cast<ListEntryEditor*>(sweep().list_editor());
  ASSERT_TRUE(pump_until([&] { return framed() == editor->cancel_button; }, 2000));
  key(PanelKey::right);
  EXPECT_EQ(framed(), editor->delete_button);
  key(PanelKey::enter);
  EXPECT_EQ(sweep().sweep_list_values(), (std::vector<double>{1000.0, 3000.0}));
  ASSERT_TRUE(pump_until([&] { return sweep().list_editor() == nullptr; }, 2000));
  ASSERT_TRUE(pump_until([&] { return sweep_row_overlay() == sweep().sweep_listbox->item(1)->text(); }, 2000))
      << sweep_row_overlay().toStdString();
  EXPECT_EQ(sweep_row_overlay().toStdString(), "2.  " + format_frequency(3000.0));
  EXPECT_EQ(sweep().sweep_listbox->currentRow(), 1);

  // Deleting the last entry returns to the "Add frequency" row.
  key(PanelKey::enter);
  editor = static_cast<ListEntryEditor*>(sweep().list_editor());
  ASSERT_TRUE(pump_until([&] { return framed() == editor->cancel_button; }, 2000));
  key(PanelKey::knob_ccw);  // round to Edit, back to Delete
  key(PanelKey::knob_ccw);
  key(PanelKey::knob_push);
  ASSERT_TRUE(pump_until([&] { return sweep_row_overlay() == "Add frequency"; }, 2000)) << sweep_row_overlay().toStdString();
}

TEST_F(DialogKeysTest, TheLoadDialogWalksRowsAndButtonsByItsOwnRules) {
  list_page({1000.0});
  write_saved_list("a.csv");
  write_saved_list("b.csv");
  focus(Page::sweep, "Load list");
  key(PanelKey::enter);
  auto* load = sweep().load_dialog();
  ASSERT_NE(load, nullptr);
  ASSERT_TRUE(pump_until([&] { return load->row_highlight().text() == "a.csv"; }, 2000)) << "row 0 from the start";
  EXPECT_EQ(framed(), nullptr) << "a row carries the row highlight, not the frame";
  EXPECT_EQ(load->file_list->currentRow(), 0);

  // Positions: 0 and 1 are the rows, 2 to 4 Cancel, Delete and Load.
  struct Step {
    PanelKey key;
    int position;
  };
  const Step steps[] = {
      {PanelKey::down, 1},     {PanelKey::down, 2},     // past the rows: the button row
      {PanelKey::right, 3},    {PanelKey::right, 4},    {PanelKey::right, 2},  // the buttons, cycling
      {PanelKey::left, 4},     {PanelKey::down, 0},     // from the buttons round to the first row
      {PanelKey::up, 2},       {PanelKey::up, 1},       // up from the first row: the button row, then the last row
      {PanelKey::left, 1},     {PanelKey::right, 1},    // sideways does nothing on a row
      {PanelKey::knob_ccw, 0}, {PanelKey::knob_ccw, 4}, // the knob walks everything, cycling
      {PanelKey::knob_cw, 0},
  };
  for (const auto& step : steps) {
    key(step.key);
    SCOPED_TRACE(std::string(to_text(step.key)) + " -> " + std::to_string(step.position));
    ASSERT_EQ(load->position(), step.position);
    const FlatButton* buttons[] = {load->cancel_button, load->delete_button, load->load_button};
    if (step.position >= 2) {
      EXPECT_EQ(framed(), buttons[step.position - 2]);
      EXPECT_EQ(load->row_highlight().text(), "");
    } else {
      EXPECT_EQ(framed(), nullptr);
      EXPECT_EQ(load->row_highlight().text(), QString::fromStdString(load->files()[step.position]));
    }
  }

  // Enter on a row selects its file, and the highlight shows the selection.
  key(PanelKey::enter);
  EXPECT_EQ(load->selected_file(), std::optional<std::string>("a.csv"));
  EXPECT_EQ(painted_background(load->row_highlight()), QColor(LIST_SELECTION_BG));
  key(PanelKey::down);
  EXPECT_EQ(painted_background(load->row_highlight()), QColor("white"));

  // Delete by keys: the highlight lands on Delete.
  key(PanelKey::down);  // the buttons
  key(PanelKey::right);
  key(PanelKey::enter);
  EXPECT_EQ(load->files(), std::vector<std::string>{"b.csv"});
  EXPECT_EQ(framed(), load->delete_button);
  // Delete with nothing selected: the message has the keys, then the dialog again.
  key(PanelKey::enter);
  ASSERT_EQ(messages(*window), std::vector<std::string>{"Load sweep|Select a saved sweep first."});
  key(PanelKey::enter);
  ASSERT_TRUE(pump_until([&] { return framed() == load->delete_button; }, 2000));
  key(PanelKey::right);
  EXPECT_EQ(framed(), load->load_button);

  key(PanelKey::esc);
  ASSERT_EQ(sweep().load_dialog(), nullptr);
  ASSERT_TRUE(pump_until([&] { return framed() == sweep().load_list_button; }, 2000)) << "back on Load list";
}

TEST_F(DialogKeysTest, TheSaveDialogKeepsItsHighlightThroughTheKeyboardAndAMessage) {
  list_page({1000.0});
  focus(Page::sweep, "Save list");
  key(PanelKey::enter);
  auto* save = sweep().save_dialog();
  ASSERT_NE(save, nullptr);
  ASSERT_TRUE(pump_until([&] { return window->dialogs().text_keyboard() != nullptr; }, 2000));
  EXPECT_TRUE(window->dialogs().text_keyboard()->nav_active()) << "opened by Enter: the keyboard starts on a key";
  key(PanelKey::esc);  // the keyboard closes without a name
  ASSERT_TRUE(pump_until([&] { return framed() == save->name_entry; }, 2000)) << "the highlight returns to the name";

  key(PanelKey::down);
  key(PanelKey::down);
  EXPECT_EQ(framed(), save->save_button);
  key(PanelKey::enter);  // no name
  ASSERT_EQ(messages(*window), std::vector<std::string>{"Unable to save sweep|Enter a file name."});
  ASSERT_TRUE(pump_until([&] { return framed() == window->dialogs().open_messages().front()->ok_button(); }, 2000));
  key(PanelKey::enter);
  ASSERT_TRUE(pump_until([&] { return framed() == save->save_button; }, 2000));
  key(PanelKey::up);
  EXPECT_EQ(framed(), save->cancel_button) << "the dialog has the keys again";
  key(PanelKey::enter);
  ASSERT_EQ(sweep().save_dialog(), nullptr);
  ASSERT_TRUE(pump_until([&] { return framed() == sweep().save_list_button; }, 2000)) << "back on Save list";
}

TEST_F(DialogKeysTest, TheNameKeyboardOpenedByEnterStartsOnAKeyAndByTouchDoesNot) {
  focus(Page::device, "Set custom name");
  key(PanelKey::enter);
  ASSERT_NE(window->dialogs().text_keyboard(), nullptr);
  EXPECT_TRUE(window->dialogs().text_keyboard()->nav_active());
  key(PanelKey::esc);
  ASSERT_EQ(window->dialogs().text_keyboard(), nullptr);
  pump_for(20);
  window->device().open_custom_name_dialog();
  ASSERT_NE(window->dialogs().text_keyboard(), nullptr);
  EXPECT_FALSE(window->dialogs().text_keyboard()->nav_active());
  window->dialogs().close_all();
}

}  // namespace
}  // namespace zyl::gui::testing
