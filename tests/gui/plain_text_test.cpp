// Texts that come from the unit, from other clients on the LAN or from files
// are shown exactly as written, never read as markup; a custom name the
// unit's command line cannot carry is refused before anything is sent.
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include "gui/device/device_page.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/updates/firmware_update_area.hpp"
#include "gui/updates/software_update_area.hpp"
#include "gui/updates/update_dialogs.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

using Json = nlohmann::ordered_json;

// What a label left to guess the format would render: bold text and an image.
const std::string MARKUP = "<b>bold</b><img src=x>";

// Gives the first label under root with exactly this text, or null if there is none. Callers may
// hand the null straight to expect_plain, which reports it.
QLabel* label_showing(QWidget& root, const QString& text) {
  for (auto* label : root.findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

// The ASSERT leaves only this helper, before the null pointer is used; the calling test records
// the failure and runs on.
void expect_plain(QLabel* label, const std::string& text) {
  ASSERT_NE(label, nullptr) << "no label shows " << text;
  EXPECT_EQ(label->textFormat(), Qt::PlainText) << text;
  EXPECT_EQ(label->text().toStdString(), text);
}

// Every label of the window and of its open dialogs, whatever it shows now
// (a label holding an image has no text to read).
void expect_every_label_plain(QWidget& root) {
  for (auto* label : root.findChildren<QLabel*>()) {
    if (!label->pixmap().isNull()) continue;
    // QLabel starts out as Qt::AutoText, which guesses the format from the text. A label whose
    // format was never set therefore fails here even while its present text is harmless.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString() << ": "
                                                  << label->text().toStdString();
  }
}

// The message box's own labels, found by the box's texts.
void expect_plain_box(RFSignalGenerator& window, const std::string& title, const std::string& message) {
  auto boxes = window.dialogs().open_messages();
  // Keeps back() from being called on an empty list. With several boxes open, only the last in the
  // list is checked.
  ASSERT_FALSE(boxes.empty());
  auto* box = boxes.back();
  EXPECT_EQ(box->title().toStdString(), title);
  EXPECT_EQ(box->message().toStdString(), message);
  expect_plain(box->findChild<QLabel*>("message_title"), title);
  expect_plain(box->findChild<QLabel*>("message_text"), message);
}

// Tests on a window that is already connected to the fake unit, so each can push state or make a
// command fail at once.
class PlainTextUnitTest : public WindowFixture {
 protected:
  void SetUp() override { make_window(); }
  void push_shared(const Json& shared) {
    // One above the last revision seen, so the wait below cannot be met by a state the window had
    // already taken in. It ends only when this push, or a later one, has arrived.
    const long long revision = window->state().last_seen_shared_gui_revision + 1;
    unit->set_shared(shared, revision);
    unit->push_shared_state(shared);
    ASSERT_TRUE(pump_until([this, revision] { return window->state().last_seen_shared_gui_revision >= revision; }));
  }
};

TEST_F(PlainTextUnitTest, UnitNameAndFirmwareMessageFromTheServerShowAsWritten) {
  // Guards the sample itself: if Qt did not take it for rich text, a label left on automatic
  // format would show it unchanged and the test would prove little.
  ASSERT_TRUE(Qt::mightBeRichText(QString::fromStdString(MARKUP))) << "the sample would render as markup";
  push_shared(Json{{"device", {{"unit_name", MARKUP}}},
                   {"firmware", {{"phase", "flashing"}, {"progress", 5}, {"message", MARKUP}}}});
  EXPECT_EQ(window->unit_info().device_custom_name.get(), MARKUP);
  expect_plain(label_showing(*window, QString::fromStdString("Custom name: " + MARKUP)), "Custom name: " + MARKUP);
  expect_plain(window->firmware_update().status_label(), MARKUP);
  expect_every_label_plain(*window);
}

TEST_F(PlainTextUnitTest, ErrorTextOfAFailedCommandShowsAsWritten) {
  // Matches on the start of the recorded call, so the arguments after the command's name do not
  // matter. Other calls still succeed, and the error text carries the markup to the message box.
  unit->fail_hook = [](const std::string& call) {
    if (call.rfind("set_spur_mode", 0) == 0) throw instrument::ZYLError(MARKUP);
  };
  window->device().set_device_mode("Spur Mode: Low");
  ASSERT_TRUE(pump_until([this] { return !window->dialogs().open_messages().empty(); }));
  expect_plain_box(*window, "Hardware communication error", "Unable to set device mode:\n" + MARKUP);
}

TEST_F(PlainTextUnitTest, MessageBoxShowsTitleAndTextAsWritten) {
  window->dialogs().show_message(QString::fromStdString(MARKUP), QString::fromStdString("<i>x</i> & " + MARKUP));
  expect_plain_box(*window, MARKUP, "<i>x</i> & " + MARKUP);
}

TEST_F(PlainTextUnitTest, UpdateConfirmationShowsFileNamesAsWritten) {
  // The call must return with its box still open, since the box is then looked up by object name.
  // The answer is not under test, so the callback ignores it.
  ask_update_question(window.get(), "Confirm firmware update",
                      QString::fromStdString("Update the connected ZYL-7220 using " + MARKUP + ".hex?"), [](bool) {});
  auto* box = window->findChild<QMessageBox*>("update_confirmation");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text().toStdString(), "Update the connected ZYL-7220 using " + MARKUP + ".hex?");
  // The format set on the box and that of the labels inside it are separate properties, so both
  // are checked.
  expect_every_label_plain(*box);
  box->reject();
}

TEST(FlatButtonText, AnAmpersandIsDrawnNotTakenForAMnemonic) {
  ensure_app();
  // Were the ampersand taken for a mnemonic, it would get no width of its own: "R&D" would measure
  // the same as "RD", and "R&&D" would shrink to a single ampersand and measure the same as a
  // literal "R&D".
  FlatButton with("R&D"), without("RD"), doubled("R&&D");
  const QFontMetrics metrics(with.font());
  EXPECT_EQ(with.sizeHint().width() - without.sizeHint().width(), metrics.horizontalAdvance("&"));
  EXPECT_GT(doubled.sizeHint().width(), with.sizeHint().width());
  EXPECT_GT(FlatButton("&").sizeHint().width(), 0) << "the keyboard's '&' key shows its label";
}

// The laptop: a peer's owner label in the unit list and the status line, the
// unit's update messages, and names refused before they are sent.
class PlainTextLaptopTest : public WindowFixture {
 protected:
  // The window does not connect by itself, and its search is left with no hosts, no UDP targets
  // and no USB devices. These options are set before the event loop runs again, so the start-up
  // search, which waits for a timer, already uses them.
  void SetUp() override {
    WindowOptions options;
    options.role = WindowRole::laptop;
    options.auto_connect = false;
    make_window(options, false);
    auto& page = window->device();
    page.picker().finder().discovery_options.candidate_hosts = std::vector<std::string>{};
    page.picker().finder().discovery_options.udp_targets = std::vector<link::UdpTarget>{};
    page.picker().finder().discovery_options.usb_source = [](int) { return std::vector<link::DiscoveredDevice>{}; };
  }
  void connect() {
    // The start-up search has ended before the unit is picked.
    ASSERT_TRUE(pump_until([this] {
      // Both conditions are needed: the finder is also idle before its search has begun, and the
      // changed selection shows that the search has come and gone.
      return !window->device().picker().finder().running() && window->device().picker().finder().selection.get() != "Search for devices";
    }));
    // What is selected does not decide the unit reached: the fixture's make_controller ignores
    // host and port and makes a FakeUnit.
    window->lifecycle().connect_selected_device();
    ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  }
  // Needs connect() first, because the fixture leaves `unit` null until make_controller has run.
  std::size_t name_sends() { return unit->count_calls("set_unit_name"); }
};

TEST_F(PlainTextLaptopTest, OwnerLabelOfABusyUnitShowsAsWritten) {
  auto& page = window->device();
  ASSERT_TRUE(pump_until([&] { return !page.picker().finder().running() && page.picker().finder().selection.get() != "Search for devices"; }));
  const std::string owner = "<b>R&D</b><img src=x>";
  // Hands the finder a made-up search result. This comes after the real search has ended, or that
  // one's empty result could replace it. The label ends in " laptop", which the texts expected
  // below leave out.
  page.picker().finder().finish({Json{{"host", "127.0.0.1"},
                                     {"port", 1},
                                     {"model", "ZYL-9220T"},
                                     {"serial", "SN-7"},
                                     {"control", {{"available", false}, {"owner_label", owner + " laptop"}}}}});
  page.picker().device_selection_changed();
  const std::string status = "ZYL-9220T S/N SN-7 is already connected by " + owner + ".";
  EXPECT_EQ(window->state().device_status_text, status);
  expect_plain(page.status_label, status);
  // The list entry is a button that draws its text as written, '&' included.
  EXPECT_EQ(page.picker().device_dropdown->text().toStdString(), "ZYL-9220T (SN-7): 127.0.0.1 Busy (" + owner + " using it)");
  expect_every_label_plain(*window);
}

TEST_F(PlainTextLaptopTest, SoftwareUpdateMessageFromTheServerShowsAsWritten) {
  connect();
  window->software_update().apply_software_update_state(Json{{"phase", "installing"}, {"message", MARKUP}});
  EXPECT_EQ(window->state().device_status_text, MARKUP);
  expect_plain(window->device().status_label, MARKUP);
  // The added "<u>" makes this message differ from the one before, so the check cannot pass on a
  // label still showing the old text.
  window->software_update().apply_software_update_state(Json{{"phase", "failed"}, {"message", "<u>" + MARKUP}});
  expect_plain(window->device().status_label, "<u>" + MARKUP);
}

TEST_F(PlainTextLaptopTest, NameTheUnitCannotCarryIsRefusedAndNothingIsSent) {
  connect();
  auto& page = window->device();
  const std::string refusal =
      "Invalid custom name|Custom name may not contain ';', control characters or characters outside ASCII.";
  page.device_name_button->click();
  ASSERT_TRUE(page.name_dialog);
  page.name_entry->setText("Lab;*RST");
  QTest::keyClick(page.name_entry.data(), Qt::Key_Return);
  // The dialog counts as closed whether it is already deleted, which leaves the pointer null, or
  // merely hidden.
  EXPECT_TRUE(!page.name_dialog || !page.name_dialog->isVisible());
  EXPECT_EQ(messages(*window), std::vector<std::string>{refusal});
  close_messages(*window);

  // One sample for each reason to refuse: the separator alone, the control characters DEL, ESC and
  // BEL, and a letter outside ASCII written as two UTF-8 bytes. These go straight to
  // set_custom_name, so the check does not depend on the dialog.
  const std::string refused[] = {";", "Del\x7F", "Esc\x1B[2J", "B\xC3\xBCro", "Bell\a"};
  for (const auto& name : refused) {
    EXPECT_FALSE(custom_name_fits_unit(name)) << name;
    page.set_custom_name(name);
    EXPECT_EQ(messages(*window), std::vector<std::string>{refusal}) << name;
    // messages() lists every open box, so one left open would turn up again in the next round,
    // which expects exactly one.
    close_messages(*window);
  }
  // Gives a command queued by mistake time to start and reach the unit; without this the count of
  // zero could be read too early.
  pump_for(50);
  EXPECT_FALSE(window->tasks().busy());
  EXPECT_EQ(name_sends(), 0u);

  // Punctuation and markup-like names are fine: shown as written once set.
  const std::string fine = "R&D <b>lab</b> 'A' \"2\" (x) @#+_-.";
  EXPECT_TRUE(custom_name_fits_unit(fine));
  EXPECT_TRUE(custom_name_fits_unit(""));
  // White space of any kind becomes one blank at the unit: not refused here.
  for (const std::string spaced : {"Tab\tinside", "Line\nbreak", "Form\ffeed  runs"})
    EXPECT_TRUE(custom_name_fits_unit(spaced)) << spaced;
  page.set_custom_name(fine);
  // Waits for the task to end as well as for the send, so that the title and the absence of
  // messages are read after the result has been handled.
  ASSERT_TRUE(pump_until([this] { return !window->tasks().busy() && name_sends() == 1; }));
  EXPECT_EQ(unit->last_command(), "set_unit_name " + fine);
  EXPECT_TRUE(messages(*window).empty());
  EXPECT_EQ(window->windowTitle().toStdString(), "Maroth Series GUI - ZYL-9220T S/N 100234 (" + fine + ")");
}

}  // namespace
}  // namespace zyl::gui::testing
