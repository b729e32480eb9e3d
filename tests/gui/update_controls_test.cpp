// The update controls of the window against a fake unit: choosing, checking
// and confirming files, the uploads' steps and failures, and how every
// window follows the unit's reported update phases.
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedLayout>
#include <QTest>
#include <atomic>
#include <mutex>

#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/device_page.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/updates/firmware_update_area.hpp"
#include "gui/updates/software_update_area.hpp"
#include "gui/updates/software_update_progress.hpp"
#include "tests/gui/gui_test_support.hpp"
#include "tests/gui/update_test_windows.hpp"
#include "tests/sim/update_test_support.hpp"
#include "update/zyl_software_update_client.hpp"

namespace zyl::gui::testing {
namespace {

using Json = nlohmann::ordered_json;

// What the fake unit's update operations were asked, in order.
class Calls {
 public:
  // The unit's operations run on a task's thread while the test reads the list on its own, so both
  // sides take the lock.
  void add(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  // Hands out a copy made under the lock, so a caller can walk it while more calls are being
  // added.
  std::vector<std::string> list() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches the whole recorded text, ids and offsets included. Both ends of the search come from
  // one copy, since two calls to list() would give iterators into different vectors.
  bool has(const std::string& call) const {
    auto all = list();
    return std::find(all.begin(), all.end(), call) != all.end();
  }
  // Searching backwards from position 0 can only match at the start of the text, so each call that
  // begins with the prefix adds one.
  std::size_t count_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& call : list()) n += call.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Data that is not valid base64 counts as -1, so the acknowledged offset comes out wrong and the
// upload fails, where a size of 0 could pass for an empty chunk.
std::int64_t decoded_size(const std::string& base64) {
  auto bytes = update::decode_base64_strict(base64);
  return bytes ? static_cast<std::int64_t>(bytes->size()) : -1;
}

class UpdateControlsTest : public WindowFixture {
 protected:
  // A laptop connected to the fake unit, whose update operations record
  // their calls and acknowledge every byte.
  void make_laptop() {
    // Set before the window is made, so the operations are in place by the time it connects.
    configure_unit = [this](FakeUnit& fake) { give_operations(fake); };
    WindowOptions options;
    options.role = WindowRole::laptop;
    options.auto_connect = false;
    make_window(options, false);
    connect_laptop_on_loopback(*window, 8765);
    // A failure here leaves only this helper; the calling test still runs on.
    ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
    // The update controls are on the Device page.
    window->show_page(Page::device);
  }
  // The unit's own screen with the same recording operations, for the tests where the window is
  // not the laptop that supplies the file.
  void make_unit_window() {
    configure_unit = [this](FakeUnit& fake) { give_operations(fake); };
    make_window();
  }
  // Each operation records its call first and then answers. The ids it hands out come back in
  // later calls, such as token-1 in begin and up-1 in chunk and commit, so the recorded texts also
  // prove that the window passes them on.
  void give_operations(FakeUnit& fake) {
    auto& s = fake.software_operations;
    s.prepare = [this] {
      calls.add("prepare");
      return std::string("token-1");
    };
    s.begin = [this](const std::string& token, const std::string& name, std::int64_t size, const std::string&) {
      calls.add("begin " + token + " " + name + " " + std::to_string(size));
      return std::string("up-1");
    };
    s.chunk = [this](const std::string& id, std::int64_t offset, const std::string& data) {
      calls.add("chunk " + id + " " + std::to_string(offset));
      // The chunk is recorded before the gate can hold it, so a waiting chunk is already in the
      // list.
      if (chunk_gate) chunk_gate(offset);
      // The answer is the offset just after this chunk: 24576 bytes at offset 24576 give 49152. A
      // short acknowledgement is one byte less.
      return offset + decoded_size(data) - (short_ack ? 1 : 0);
    };
    s.commit = [this](const std::string& id) {
      calls.add("commit " + id);
      // Read on the upload's thread without a lock, so a test must set the reply before the upload
      // starts.
      return commit_reply;
    };
    s.cancel = [this](const std::string& id) { calls.add("cancel " + id); };
    auto& f = fake.firmware_operations;
    f.begin = [this](const std::string& picker, const std::string& name, std::int64_t raw_size, const std::string&,
                     std::int64_t, const std::string&, const std::string& encoding) {
      calls.add("firmware begin " + picker + " " + name + " " + std::to_string(raw_size) + " " + encoding);
      // Fails after recording, so a refused begin still counts as one that was sent.
      if (firmware_begin_fails) throw std::runtime_error("Firmware file request was not found");
      return std::string("fw-1");
    };
    f.chunk = [this](const std::string& id, std::int64_t offset, const std::string& data) {
      calls.add("firmware chunk " + id + " " + std::to_string(offset));
      return offset + decoded_size(data);
    };
    f.commit = [this](const std::string& id) -> Json {
      calls.add("firmware commit " + id);
      // The commit has been recorded by now: the unit got it and only the reply is lost, which is
      // a different case from a commit that never arrived.
      if (firmware_commit_lost) throw std::runtime_error("Timed out waiting for the server's reply");
      return Json::object();
    };
    f.cancel_upload = [this](const std::string& id) { calls.add("firmware cancel upload " + id); };
    // Two kinds of cancel are kept apart: this one answers a file request by its picker id, the
    // one above ends an upload by its upload id.
    f.cancel_picker = [this](const std::string& id) { calls.add("firmware cancel picker " + id); };
  }

  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto path = std::filesystem::path(dir_.path().toStdString()) / name;
    sim::testing::write_file(path, bytes);
    return path;
  }

  // The open file dialog (none: null), after the event loop had its turn.
  QFileDialog* file_dialog() {
    pump_for(20);
    return update_file_dialog(*window);
  }
  int open_file_dialogs() {
    pump_for(20);
    int n = 0;
    // Counts visible dialogs only, since a closed one can remain a child of the window for a
    // while.
    for (auto* dialog : window->findChildren<QFileDialog*>("update_file_dialog")) n += dialog->isVisible();
    return n;
  }
  void choose(const std::filesystem::path& path) {
    QFileDialog* dialog = nullptr;
    // The assignment inside the condition keeps the dialog found by the last try; the fatal check
    // stops a null one from reaching choose_in.
    ASSERT_TRUE(pump_until([&] { return (dialog = file_dialog()) != nullptr; }));
    choose_in(dialog, path);
  }
  QMessageBox* question() {
    QMessageBox* box = nullptr;
    // The result of the wait is not needed: on a timeout the box stays null, and the callers check
    // for that.
    pump_until([&] { return (box = update_question(*window)) != nullptr; }, 5000);
    return box;
  }
  void answer(bool yes) {
    QMessageBox* box = question();
    ASSERT_NE(box, nullptr);
    box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    pump_for(20);
  }

  SoftwareUpdateArea& software() { return window->software_update(); }
  FirmwareUpdateArea& firmware() { return window->firmware_update(); }
  bool nav_enabled(Page page) { return window->nav_button(page)->isEnabled(); }
  // The default target is the id this window takes as its own. Another target makes the request
  // somebody else's, so a test that expects a picker must leave it as it is.
  Json firmware_state(const std::string& phase, const std::string& picker, const std::string& target = "fake-client",
                      const std::string& message = "") {
    return Json{{"phase", phase},
                {"progress", 0},
                {"message", message},
                {"target_client_id", target},
                {"picker_request_id", picker}};
  }

  Calls calls;
  // Runs on the upload's thread with the chunk's offset and may block there to hold the upload;
  // when empty, chunks pass at once.
  std::function<void(std::int64_t)> chunk_gate;
  // This switch and the two below are atomic because the test sets them on its own thread while
  // the operations read them on another.
  std::atomic<bool> short_ack{false};
  std::atomic<bool> firmware_begin_fails{false};
  std::atomic<bool> firmware_commit_lost{false};
  Json commit_reply = Json::object();
};

// --- software ---------------------------------------------------------------------

TEST_F(UpdateControlsTest, SoftwareRefusesWhatIsNotAPackageBeforeAnythingIsSent) {
  make_laptop();
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Each file breaks one rule only: the first has a good extension and bad content, the second a
  // good package under the wrong extension.
  const Case cases[] = {
      {"notes.zylupdate", "hello", "This is not an ZYL software update package"},
      {"release.bin", sim::testing::make_package(100), "Select an ZYL software-update ZIP or .zylupdate file"},
  };
  for (const auto& c : cases) {
    software().select_software_update();
    choose(file(c.name, c.bytes));
    ASSERT_TRUE(pump_until([this] { return !messages(*window).empty(); })) << c.name;
    EXPECT_EQ(messages(*window).front(), std::string("Invalid software update|") + c.message);
    // The next round looks at the front message, which would still be this one if the box stayed
    // open.
    close_messages(*window);
  }
  // Neither file led to any call, not even the prepare that comes first in an upload.
  EXPECT_TRUE(calls.list().empty());
  EXPECT_FALSE(window->state().software_update_in_progress);
  EXPECT_EQ(update_phase(software().software_update_state()), "idle");
}

TEST_F(UpdateControlsTest, SoftwareDialogAndQuestionAreTheProductsAndNoSendsNothing) {
  make_laptop();
  software().select_software_update();
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = file_dialog()) != nullptr; }));
  EXPECT_EQ(dialog->windowTitle(), "Select ZYL software update");
  EXPECT_EQ(dialog->nameFilters(), (QStringList{"ZYL software update (*.zip *.zylupdate)", "Website ZIP (*.zip)",
                                                "ZYL update payload (*.zylupdate)", "All files (*.*)"}));
  // The release name carries spaces on both sides; the question must show it trimmed, as R7.
  choose_in(dialog, file("r.zylupdate", sim::testing::make_package(500, "  R7 ")));
  QMessageBox* box = question();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Confirm software update");
  EXPECT_EQ(box->text().toStdString(),
            "Install software release R7 on ZYL-9220T S/N 100234?\n\nThe current Pi software will be backed up. The "
            "unit will stop its services, install the protected package, restart its services, and reboot. Keep the "
            "unit powered and connected until it restarts.");
  // Declining must leave no trace: no prepare on the unit, no update flag, and a button that can
  // be pressed again.
  answer(false);
  EXPECT_TRUE(calls.list().empty());
  EXPECT_FALSE(window->state().software_update_in_progress);
  EXPECT_TRUE(software().button()->isEnabled());
}

// Follows one upload from the file choice through the unit's reboot. The lock outlasts both the
// upload and the reconnect, and ends only with the unit's "complete" report.
TEST_F(UpdateControlsTest, SoftwareUploadLocksTheWindowAndTheUnitsReportsEndIt) {
  make_laptop();
  // The second chunk waits until the test has looked at the bar.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = false;
  std::atomic<bool> at_gate{false};
  // The first chunk passes, so there is some progress to show; the next one reports that it has
  // arrived and then waits. Once the gate is open, later chunks find the condition true and do not
  // stop.
  chunk_gate = [&](std::int64_t offset) {
    if (offset == 0) return;
    std::unique_lock lock(gate_mutex);
    at_gate = true;
    gate_cv.wait(lock, [&] { return open_gate; });
  };
  // The commit's reply carries a phase report, which the window has to apply without waiting for a
  // separate push.
  commit_reply = Json{{"software_update", {{"phase", "scheduled"}, {"progress", 100}, {"message", "Installing R9"}}}};
  // A package of exactly 50000 bytes goes in three chunks.
  const std::size_t metadata = sim::testing::make_package(40000, "R9").size() - 44 - 40000;
  // The package above yields the metadata length as its size less 44 and the 40000 payload bytes.
  // This payload fills up what remains of 50000.
  const std::string package = sim::testing::make_package(50000 - 44 - metadata, "R9");
  // The chunk checks below rest on this size: 24576 + 24576 + 848 bytes, so the offsets are 0,
  // 24576 and 49152. It also catches metadata whose length changes with the payload size.
  ASSERT_EQ(package.size(), 50000u);
  software().select_software_update();
  choose(file("r9.zylupdate", package));
  answer(true);

  ASSERT_TRUE(pump_until([&] { return at_gate.load(); }));
  // The held chunk shows that the upload is under way, but its progress text reaches the bar
  // through the event loop and needs a wait of its own.
  ASSERT_TRUE(pump_until([this] { return software().progress()->progress_text().startsWith("Uploading Software ("); }));
  EXPECT_TRUE(window->state().software_update_in_progress);
  EXPECT_EQ(software().progress()->mode(), SoftwareUpdateProgress::Mode::determinate);
  EXPECT_FALSE(software().button()->isVisible());
  EXPECT_TRUE(software().progress()->isVisible());
  EXPECT_FALSE(nav_enabled(Page::cw));
  EXPECT_FALSE(window->device().picker().device_connect_button->isEnabled());
  // A locked command answers with the update's message.
  window->show_page(Page::cw);
  // The page change is refused while the update runs, so the Device page with the progress bar
  // stays in front.
  EXPECT_EQ(window->current_page(), Page::device);
  ASSERT_FALSE(messages(*window).empty());
  EXPECT_EQ(messages(*window).back(),
            "Software update in progress|Wait for the unit to finish installing the update and reboot.");
  close_messages(*window);
  {
    // The flag changes under the lock, so the waiting thread cannot miss the wake-up between
    // checking the flag and going to sleep.
    std::lock_guard lock(gate_mutex);
    open_gate = true;
  }
  gate_cv.notify_all();

  // Accepted: the unit's own report, a moving bar, and the statuses.
  ASSERT_TRUE(pump_until([this] { return update_phase(software().software_update_state()) == "scheduled"; }));
  // The report says 100 percent, which is the upload; installing has no known length, so the bar
  // moves without a value.
  EXPECT_EQ(software().progress()->mode(), SoftwareUpdateProgress::Mode::cycling);
  EXPECT_EQ(software().progress()->progress_text(), "Installing Software (unit will reboot)...");
  // The window's own wording with the release name is shown here, not the report's message
  // "Installing R9".
  EXPECT_EQ(window->state().connection_status.get(), "Software release R9 accepted; installing and rebooting...");
  EXPECT_EQ(window->state().device_status_text,
            "Software accepted; waiting for the unit to install and reboot. The app will reconnect automatically "
            "once it is back online.");
  const auto sent = calls.list();
  // Fatal, because the lines below index up to the sixth call.
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent[0], "prepare");
  EXPECT_EQ(sent[1], "begin token-1 r9.zylupdate " + std::to_string(package.size()));
  EXPECT_EQ(sent[2], "chunk up-1 0");
  EXPECT_EQ(sent[3], "chunk up-1 24576");
  EXPECT_EQ(sent[4], "chunk up-1 49152");
  EXPECT_EQ(sent[5], "commit up-1");

  // The unit reboots: the window waits for it and reconnects by itself.
  window->lifecycle().first_reconnect_delay_ms = 20;
  // Short delays let several attempts fit into the test, as each one fails while the hook below is
  // set.
  window->lifecycle().reconnect_interval_ms = 20;
  unit->fail_hook = [](const std::string& call) {
    if (call == "reconnect_hardware") throw instrument::CommunicationError("unit is rebooting");
  };
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  // Between two attempts the timer is pending, and during one the runner is busy; either shows
  // that the window is still trying.
  EXPECT_TRUE(window->lifecycle().auto_reconnect_scheduled() || window->tasks().busy());
  unit->fail_hook = {};
  ASSERT_TRUE(pump_until([this] { return window->state().connected && !window->tasks().busy(); }));
  EXPECT_TRUE(window->state().software_update_in_progress) << "locked until the unit reports the end";

  // This one report has to clear the flag, end the reconnecting, unlock the pages and bring the
  // button back in place of the bar.
  software().apply_software_update_state(Json{{"phase", "complete"}, {"message", "Release R9 installed"}});
  EXPECT_FALSE(window->state().software_update_in_progress);
  EXPECT_FALSE(window->lifecycle().auto_reconnect_scheduled());
  EXPECT_EQ(window->state().connection_status.get(), "Release R9 installed");
  EXPECT_TRUE(nav_enabled(Page::cw));
  EXPECT_TRUE(software().button()->isVisible());
  EXPECT_TRUE(software().button()->isEnabled());
}

// The first chunk is acknowledged one byte short, which must stop the upload there. As begin had
// succeeded, the unit holds an open upload that has to be cancelled by its id, and no commit may
// follow.
TEST_F(UpdateControlsTest, SoftwareShortAcknowledgementCancelsOnTheUnitAndUnlocks) {
  make_laptop();
  short_ack = true;
  software().select_software_update();
  choose(file("r.zylupdate", sim::testing::make_package(30000)));
  answer(true);
  ASSERT_TRUE(pump_until([this] { return !messages(*window).empty(); }));
  EXPECT_EQ(messages(*window).front(),
            "Software update failed|The unit did not acknowledge the complete software update chunk");
  EXPECT_TRUE(calls.has("cancel up-1"));
  EXPECT_FALSE(calls.has("commit up-1"));
  // The window sets this phase itself; no report from the unit is needed to unlock it after a
  // failed upload.
  EXPECT_EQ(update_phase(software().software_update_state()), "failed");
  EXPECT_FALSE(window->state().software_update_in_progress);
  EXPECT_EQ(window->state().connection_status.get(), "Software update not installed");
  EXPECT_TRUE(nav_enabled(Page::cw));
  EXPECT_TRUE(software().button()->isEnabled());
}

TEST_F(UpdateControlsTest, SoftwarePhasesReportedByTheUnit) {
  make_laptop();
  // A phase the window does not know keeps the flag as it was and shows the button.
  software().apply_software_update_state(Json{{"phase", "installing"}});
  EXPECT_TRUE(window->state().software_update_in_progress);
  software().apply_software_update_state(Json{{"phase", "verifying"}});
  EXPECT_TRUE(window->state().software_update_in_progress);
  // The flag is still set from "installing", so the button can be seen but not pressed.
  EXPECT_TRUE(software().button()->isVisible());
  EXPECT_FALSE(software().button()->isEnabled());

  // "installing" while disconnected starts the automatic reconnect; "complete" stops it.
  window->lifecycle().first_reconnect_delay_ms = 60000;
  // With the first attempt a minute away, none runs during the test, and a scheduled reconnect
  // stays scheduled until something stops it.
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  // Losing the link during an update may already have started the reconnect. It is stopped here so
  // that the next check can only pass if the "installing" report starts it again.
  window->lifecycle().stop_software_update_auto_reconnect();
  software().apply_software_update_state(Json{{"phase", "installing"}, {"message", "Installing packages"}});
  EXPECT_TRUE(window->lifecycle().auto_reconnect_scheduled());
  EXPECT_EQ(window->state().connection_status.get(), "Installing packages");
  software().apply_software_update_state(Json{{"phase", "complete"}});
  EXPECT_FALSE(window->lifecycle().auto_reconnect_scheduled());
  EXPECT_FALSE(window->state().software_update_in_progress);
  // Disconnected: the button shows but cannot start an update.
  EXPECT_FALSE(software().button()->isEnabled());
}

TEST_F(UpdateControlsTest, ProgressCanvasDrawsNothingBeforeItHasASize) {
  make_laptop();
  EventLoop& loop = window->loop();
  // Has no parent and is never shown, so no layout changes the sizes set below.
  SoftwareUpdateProgress canvas(loop, nullptr);
  canvas.resize(1, 1);
  canvas.draw_progress(50, "Uploading Software (50%)");
  EXPECT_EQ(canvas.bar(), (BarSpan{}));
  // The resize alone must redraw the last progress: 50 percent of a width of 200 is a bar from 0
  // to 100.
  canvas.resize(200, 40);
  EXPECT_EQ(canvas.bar(), (BarSpan{0, 100}));
  canvas.start_cycle("Installing");
  EXPECT_EQ(canvas.mode(), SoftwareUpdateProgress::Mode::cycling);
  // Stopping leaves no mode at all; it does not go back to the 50 percent drawn before the cycle.
  canvas.stop_cycle();
  EXPECT_EQ(canvas.mode(), SoftwareUpdateProgress::Mode::none);
}

// --- firmware ---------------------------------------------------------------------

TEST_F(UpdateControlsTest, FirmwarePickerOpensOncePerRequestAimedAtThisLaptop) {
  make_laptop();
  // A request for another client must open nothing here, and must not be cancelled either, since
  // that client still has to answer it.
  firmware().apply_firmware_state(firmware_state("selecting", "p-1", "somebody-else"));
  EXPECT_EQ(open_file_dialogs(), 0);
  firmware().apply_firmware_state(firmware_state("selecting", "p-2"));
  // The same request reported twice must not open a second dialog; the picker id is what tells a
  // repeat from a new request.
  firmware().apply_firmware_state(firmware_state("selecting", "p-2"));
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = file_dialog()) != nullptr; }));
  EXPECT_EQ(open_file_dialogs(), 1);
  EXPECT_EQ(dialog->windowTitle(), "Select ZYL firmware");
  EXPECT_EQ(dialog->nameFilters(), (QStringList{"Intel HEX firmware (*.hex)", "All files (*.*)"}));
  // Closed without a file: the unit is told, so it stops waiting.
  dialog->reject();
  ASSERT_TRUE(pump_until([this] { return calls.has("firmware cancel picker p-2"); }));
  EXPECT_FALSE(calls.has("firmware cancel picker p-1"));
}

TEST_F(UpdateControlsTest, FirmwareFilesAreCheckedAndRefusalsCancelTheRequest) {
  make_laptop();
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The first file has valid records under the wrong extension, the second the right extension
  // with a broken record. For the second, only the start of the message is compared, so the detail
  // after it may vary.
  const Case cases[] = {
      {"firmware.bin", sim::testing::make_hex_file(3), "Invalid firmware file|Select a firmware file with a .hex extension"},
      {"broken.hex", ":10000000FFFF\r\n", "Invalid firmware file|"},
  };
  int request = 0;
  for (const auto& c : cases) {
    // Each round needs a new id, because a picker opens only once for each request.
    const std::string picker = "p-" + std::to_string(++request);
    firmware().apply_firmware_state(firmware_state("selecting", picker));
    choose(file(c.name, c.bytes));
    ASSERT_TRUE(pump_until([this] { return !messages(*window).empty(); })) << c.name;
    EXPECT_EQ(messages(*window).front().rfind(c.message, 0), 0u) << messages(*window).front();
    close_messages(*window);
    // The cancel runs in the background and may come after the box, so it is waited for.
    ASSERT_TRUE(pump_until([&] { return calls.has("firmware cancel picker " + picker); })) << c.name;
  }
  // An upper-case extension is a HEX file; declining cancels the request too.
  firmware().apply_firmware_state(firmware_state("selecting", "p-3"));
  // Twelve data records and the closing one make the 13 in the question, and 12 times 16 bytes
  // make the 192.
  choose(file("firmware.HEX", sim::testing::make_hex_file(12)));
  QMessageBox* box = question();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle(), "Confirm firmware update");
  EXPECT_EQ(box->text().toStdString(),
            "Update the connected ZYL-7220 using firmware.HEX?\n\nThe validated file contains 13 records (192 "
            "firmware bytes). RF output will stop and the unit must remain powered and connected until completion. "
            "Confirm that this file was released specifically for the ZYL-7220.");
  answer(false);
  ASSERT_TRUE(pump_until([this] { return calls.has("firmware cancel picker p-3"); }));
  // Covers all three requests: none of them got as far as starting an upload.
  EXPECT_EQ(calls.count_prefix("firmware begin"), 0u);
}

TEST_F(UpdateControlsTest, FirmwareUploadAndOneNoticePerOutcome) {
  make_laptop();
  const std::string hex = sim::testing::make_hex_file(40);
  firmware().apply_firmware_state(firmware_state("selecting", "p-9"));
  choose(file("fw.hex", hex));
  answer(true);
  ASSERT_TRUE(pump_until([this] {
    return window->state().connection_status.get() == "Firmware verified; the unit is updating the ZYL";
  }));
  // The recorded size is that of the HEX text itself, although the data travels compressed.
  EXPECT_TRUE(calls.has("firmware begin p-9 fw.hex " + std::to_string(hex.size()) + " zlib"));
  EXPECT_TRUE(calls.has("firmware chunk fw-1 0"));
  EXPECT_TRUE(calls.has("firmware commit fw-1"));

  // The unit's progress shows as the status, and on the Device page the
  // phase and percentage the unit's screen shows; its outcome once.
  QLabel* line = firmware().progress_line();
  ASSERT_NE(line, nullptr) << "the laptop has the line";
  EXPECT_TRUE(window->device().status_label->parentWidget()->isAncestorOf(line)) << "on the Device page";
  Json flashing = firmware_state("flashing", "p-9", "fake-client", "Flashing record 12 of 41");
  // The helper always sets 0, so the percentage is put in afterwards; it must appear in the line
  // together with the phase and the message.
  flashing["progress"] = 29;
  firmware().apply_firmware_state(flashing);
  EXPECT_EQ(window->state().connection_status.get(), "Flashing record 12 of 41");
  EXPECT_EQ(line->text(), "Updating Firmware (29%): Flashing record 12 of 41");
  // Asks whether the row was hidden on purpose. isVisible would also depend on every widget above
  // it being shown.
  EXPECT_FALSE(line->parentWidget()->isHidden());
  // The unit may report the same outcome again and again; only the first report may open a notice.
  for (int i = 0; i < 3; ++i) {
    firmware().apply_firmware_state(firmware_state("complete", "p-9", "fake-client", "Firmware updated to V8.50"));
  }
  // Gives a second or third notice time to open before the boxes are compared.
  pump_for(50);
  EXPECT_EQ(messages(*window), std::vector<std::string>{"Firmware update complete|Firmware updated to V8.50"});
  EXPECT_EQ(line->text(), "Firmware updated to V8.50");
  firmware().apply_firmware_state(firmware_state("idle", "p-9"));
  EXPECT_TRUE(line->parentWidget()->isHidden()) << "nothing to show while idle";
}

TEST_F(UpdateControlsTest, FirmwareUploadFailuresAndALostCommitReply) {
  make_laptop();
  firmware_begin_fails = true;
  firmware().apply_firmware_state(firmware_state("selecting", "p-1"));
  choose(file("fw.hex", sim::testing::make_hex_file(8)));
  answer(true);
  ASSERT_TRUE(pump_until([this] { return !messages(*window).empty(); }));
  EXPECT_EQ(messages(*window).front(),
            "Firmware upload failed|Firmware file request was not found\n\nThe unit will not begin flashing unless the "
            "entire file was received and verified.");
  EXPECT_EQ(window->state().connection_status.get(), "Firmware upload failed");
  EXPECT_TRUE(calls.has("firmware cancel picker p-1")) << "no upload yet: the request is answered";
  // Closed so that the front message in the second half is the new one.
  close_messages(*window);

  firmware_begin_fails = false;
  // From here the whole file has reached the unit and only the answer to the commit is missing.
  // The unit may already be flashing, so the window must neither call it a failed upload nor
  // cancel it.
  firmware_commit_lost = true;
  firmware().apply_firmware_state(firmware_state("selecting", "p-2"));
  choose(file("fw.hex", sim::testing::make_hex_file(8)));
  answer(true);
  ASSERT_TRUE(pump_until([this] { return !messages(*window).empty(); }));
  EXPECT_EQ(messages(*window).front(),
            "Firmware status confirmation interrupted|Timed out waiting for the server's reply\n\nDo not power off "
            "the unit. The complete file was sent; watch the unit display while the application reconnects and "
            "reports the final update status.");
  EXPECT_EQ(window->state().connection_status.get(), "Checking firmware update status");
  EXPECT_FALSE(calls.has("firmware cancel upload fw-1")) << "a sent commit is never cancelled";
}

TEST_F(UpdateControlsTest, BlockingFirmwarePhasesLockAConnectedWindowOnly) {
  make_unit_window();
  FlatButton* rf = window->output().rf_button;
  ASSERT_NE(rf, nullptr);
  ASSERT_TRUE(rf->isEnabled());
  // The request is aimed at another client, yet this window locks too: what counts is the unit's
  // phase, not who supplies the file.
  firmware().apply_firmware_state(firmware_state("flashing", "p-1", "laptop"));
  EXPECT_FALSE(rf->isEnabled());
  // Work that ends meanwhile does not unlock the window.
  window->set_controls_enabled(true);
  // The request to enable the controls is overruled while a blocking phase lasts; otherwise a task
  // finishing in the middle of a flash would unlock RF.
  EXPECT_FALSE(rf->isEnabled());
  firmware().apply_firmware_state(firmware_state("failed", "p-1", "laptop"));
  EXPECT_FALSE(rf->isEnabled()) << "a failed flash keeps the window locked";
  // Only the return to "idle" releases the lock here, not the failure before it.
  firmware().apply_firmware_state(firmware_state("idle", "p-1", "laptop"));
  EXPECT_TRUE(rf->isEnabled());

  // Disconnected: nothing changes in the controls.
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  // Taken after the link is gone, so the comparison shows that neither report changes what the
  // disconnect left.
  const bool before = rf->isEnabled();
  firmware().apply_firmware_state(firmware_state("flashing", "p-2", "laptop"));
  EXPECT_EQ(rf->isEnabled(), before);
  firmware().apply_firmware_state(firmware_state("complete", "p-2", "laptop"));
  EXPECT_EQ(rf->isEnabled(), before);
}

TEST_F(UpdateControlsTest, UnitsUpdateFirmwareButtonAsksForAFileFromTheLaptop) {
  make_unit_window();
  FlatButton* button = firmware().button();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Update Firmware");
  EXPECT_FALSE(button->isEnabled()) << "no computer is connected to supply the file";
  // Setting the count is enough: the button follows it without a new firmware report.
  window->unit_info().remote_client_count.set(1);
  EXPECT_TRUE(button->isEnabled());

  // Prepared before the press, as the reply to the request carries the phase the button must show.
  unit->firmware_request_reply =
      Json{{"firmware", firmware_state("selecting", "p-5", "laptop", "Waiting for firmware selection on the connected "
                                                                     "computer")}};
  QTest::mouseClick(button, Qt::LeftButton);
  // Waits for the phase as well as for the task, since the checks below depend on the reply having
  // been applied.
  ASSERT_TRUE(pump_until([this] { return !window->tasks().busy() && firmware().phase() == "selecting"; }));
  EXPECT_EQ(window->state().connection_status.get(), "Waiting for firmware selection on the connected computer");
  EXPECT_EQ(button->text(), "Waiting for Firmware File...");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(open_file_dialogs(), 0) << "the unit's screen has no picker";

  Json uploading = firmware_state("uploading", "p-5", "laptop", "Receiving firmware file");
  // Overwrites the helper's 0 so that the percentage on the button can be told from a default.
  uploading["progress"] = 40;
  firmware().apply_firmware_state(uploading);
  EXPECT_EQ(button->text(), "Receiving Firmware (40%)");
  EXPECT_EQ(firmware().status_label()->text(), "Receiving firmware file");
  // The message given here must not be shown: for a failure the label carries fixed advice on what
  // to do next.
  firmware().apply_firmware_state(firmware_state("failed", "p-5", "laptop", "Bootloader did not answer"));
  EXPECT_EQ(firmware().status_label()->text(),
            "Update failed. Retry with the same known-good file or power-cycle the unit.");
  // Besides ending the failure, this makes the button clickable again; a disabled one would ignore
  // the press below.
  firmware().apply_firmware_state(firmware_state("idle", "p-5", "laptop"));
  EXPECT_TRUE(button->isEnabled());

  // A refused request: status and message.
  unit->fail_hook = [](const std::string& call) {
    // Matches this one call exactly, so other calls to the unit still succeed.
    if (call == "request_firmware_file") throw std::runtime_error("A software update is in progress");
  };
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(pump_until([this] { return !messages(*window).empty(); }));
  EXPECT_EQ(messages(*window).front(), "Firmware update not started|A software update is in progress");
  EXPECT_EQ(window->state().connection_status.get(), "Firmware update not started");
}

// The unit's screen has no file picker. A request that names it is cancelled straight away, so
// that the unit does not go on waiting for a file nobody can choose.
TEST_F(UpdateControlsTest, ARequestAimedAtTheUnitsOwnScreenIsAnsweredAtOnce) {
  make_unit_window();
  firmware().apply_firmware_state(firmware_state("selecting", "p-7", "fake-client"));
  ASSERT_TRUE(pump_until([this] { return calls.has("firmware cancel picker p-7"); }));
  EXPECT_EQ(window->state().connection_status.get(), "Firmware update not started");
}

}  // namespace
}  // namespace zyl::gui::testing
