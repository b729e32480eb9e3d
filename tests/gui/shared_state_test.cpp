// Taking in and publishing the settings every window of a unit shares, on a
// fake unit.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <QHostInfo>
#include <QTest>

#include "gui/about/sound_switch.hpp"
#include "gui/device/device_page.hpp"
#include "gui/shared_state/shared_gui_sync.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

using Json = nlohmann::ordered_json;

class SharedStateTest : public WindowFixture {
 protected:
  void SetUp() override { make_window(); }
  SharedGuiSync& sync() { return window->shared_sync(); }
  std::size_t publishes() {
    std::size_t n = 0;
    for (const auto& call : unit->calls()) n += call.rfind("update_shared_gui_state", 0) == 0;
    return n;
  }
  long long next_revision() { return window->state().last_seen_shared_gui_revision + 1; }
  // The first check has published this window's CW section (the fake
  // server started without one) and nothing is under way.
  void settle() {
    ASSERT_TRUE(pump_until([this] {
      return !sync().last_published_text("cw").empty() && !sync().update_in_flight() && !sync().pull_in_flight();
    }));
  }
};

TEST_F(SharedStateTest, CwStepsAreClampedWhenTakenIn) {
  struct Case {
    const char* member;
    Json shared;
    double expected;
  };
  const Case cases[] = {
      {"power_step_db", 0.1, 0.25},          {"power_step_db", 25, 20.0},
      {"power_step_db", 3.5, 3.5},           {"phase_step_deg", 200, 180.0},
      {"phase_step_deg", 0.5, 1.0},          {"phase_step_deg", 45, 45.0},
      {"frequency_step_mhz", 5000.0, 2000.0}, {"frequency_step_mhz", 0.0, 0.000001},
      {"frequency_step_mhz", 12.5, 12.5},
  };
  auto& cw = window->cw();
  for (const auto& c : cases) {
    cw.take_section(Json{{c.member, c.shared}}, window->limits());
    double value = std::string(c.member) == "power_step_db"   ? cw.power_step.get()
                   : std::string(c.member) == "phase_step_deg" ? cw.phase_step.get()
                                                               : cw.frequency_step.get();
    EXPECT_DOUBLE_EQ(value, c.expected) << c.member << " " << c.shared.dump();
  }
  // A value within rounding of the present one, and a member that is no
  // number, write nothing.
  EXPECT_FALSE(cw.take_section(Json{{"frequency_step_mhz", 12.5 + 1e-13}, {"power_step_db", "x"}}, window->limits()));
  EXPECT_DOUBLE_EQ(cw.power_step.get(), 3.5);
}

TEST_F(SharedStateTest, OnlyANewerRevisionIsTakenInAndNothingIsSentBack) {
  settle();
  std::size_t before = publishes();
  long long revision = next_revision();
  sync().apply(Json{{"cw", {{"power_step_db", 2.0}}}, {"device", {{"unit_name", "Rack A"}}}}, revision);
  EXPECT_DOUBLE_EQ(window->cw().power_step.get(), 2.0);
  EXPECT_EQ(window->cw().power_step_button->text(), "Step  2 dB");
  EXPECT_EQ(window->unit_info().device_custom_name.get(), "Rack A");

  // The same revision again, or an older one: ignored entirely, the device
  // and ui sections included.
  for (long long stale : {revision, revision - 1}) {
    sync().apply(Json{{"cw", {{"power_step_db", 5.0}}},
                      {"device", {{"unit_name", "Rack B"}}},
                      {"ui", {{"current_page", "ABOUT"}, {"buzzer_enabled", false}}}},
                 stale);
    EXPECT_DOUBLE_EQ(window->cw().power_step.get(), 2.0);
    EXPECT_EQ(window->unit_info().device_custom_name.get(), "Rack A");
    EXPECT_EQ(window->current_page(), Page::cw);
    EXPECT_TRUE(window->sound().buzzer_enabled.get());
  }

  // What was taken in is not published back by the periodic check.
  pump_for(3 * SharedGuiSync::CHECK_INTERVAL_MS);
  EXPECT_EQ(publishes(), before);

  // A local burst of changes gives one publish of the whole section.
  window->cw().phase_step.set(20.0);
  window->cw().phase_step.set(30.0);
  ASSERT_TRUE(pump_until([this, before] { return publishes() == before + 1; }));
  settle();
  pump_for(3 * SharedGuiSync::CHECK_INTERVAL_MS);
  EXPECT_EQ(publishes(), before + 1);
  EXPECT_EQ(unit->calls().back().find("update_shared_gui_state"), std::string::npos)
      << "nothing after the publish but pulls";
}

// A pull answered before this window's publish reached the server, and
// delivered after the publish went out, holds the setup as it was before the
// change: it must not take the change back.
TEST_F(SharedStateTest, APullOverlappedByAPublishDoesNotUndoTheChange) {
  settle();
  // Holds the answer of the next pull and of the next publish until released.
  struct Gates {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, bool> held, released;
    bool is_held(const std::string& call) {
      std::lock_guard lock(mutex);
      return held[call];
    }
    void release(const std::string& call) {
      std::lock_guard lock(mutex);
      released[call] = true;
      cv.notify_all();
    }
  };
  auto gates = std::make_shared<Gates>();
  unit->reply_hook = [gates](const std::string& call) {
    std::unique_lock lock(gates->mutex);
    if (gates->released[call]) return;
    gates->held[call] = true;
    gates->cv.notify_all();
    gates->cv.wait(lock, [&] { return gates->released[call]; });
  };
  const std::string pull = "get_shared_gui_state", publish = "update_shared_gui_state";
  const double before = window->cw().power_step.get();
  // A pull is answered with the setup before the change, and held.
  ASSERT_TRUE(pump_until([&] { return gates->is_held(pull); }));
  // The operator's change goes out and the server takes it; its own answer
  // is held too, so the pull's comes back first.
  window->cw().power_step.set(5.0);
  ASSERT_TRUE(pump_until([&] { return gates->is_held(publish); }));
  gates->release(pull);
  ASSERT_TRUE(pump_until([&] { return !sync().pull_in_flight(); }));
  EXPECT_DOUBLE_EQ(window->cw().power_step.get(), 5.0) << "the stale pull took the change back to " << before;
  gates->release(publish);
  ASSERT_TRUE(pump_until([&] { return !sync().update_in_flight(); }));
  // Later pulls hold the change, and nothing older is published over it.
  pump_for(3 * SharedGuiSync::CHECK_INTERVAL_MS);
  EXPECT_DOUBLE_EQ(window->cw().power_step.get(), 5.0);
  EXPECT_DOUBLE_EQ(unit->get_shared_gui_state().state["cw"]["power_step_db"].get<double>(), 5.0);
}

TEST_F(SharedStateTest, OwnPageChangeWinsUntilTheServerConfirmsIt) {
  settle();
  unit->hold_calls(true);
  window->nav_button(Page::reference)->click();
  ASSERT_TRUE(unit->wait_until_held());
  EXPECT_EQ(sync().pending_ui_updates(), (Json{{"current_page", "REFERENCE"}}));
  // An older page from the server does not switch this window back.
  sync().apply(Json{{"ui", {{"current_page", "CW"}}}}, next_revision());
  EXPECT_EQ(window->current_page(), Page::reference);
  unit->hold_calls(false);
  ASSERT_TRUE(pump_until([this] { return sync().pending_ui_updates().empty() && !sync().update_in_flight(); }));
  // Confirmed: the next page another window shows is followed, unpublished.
  std::size_t before = publishes();
  sync().apply(Json{{"ui", {{"current_page", "ABOUT"}, {"buzzer_enabled", false}}}}, next_revision());
  EXPECT_EQ(window->current_page(), Page::about);
  EXPECT_FALSE(window->sound().buzzer_enabled.get());
  pump_for(2 * SharedGuiSync::CHECK_INTERVAL_MS);
  EXPECT_EQ(publishes(), before);
}

TEST_F(SharedStateTest, DeviceDetailsFillTheUnitTexts) {
  struct Case {
    Json details;
    std::string mode;
    std::string name_text;
  };
  const Case cases[] = {
      {{{"spur_mode", 2}, {"unit_name", " Bench "}}, "Spur Mode: Mixed", "Custom name: Bench"},
      {{{"spur_mode", 7}}, "Spur Mode: Normal", "Custom name: --"},
      {{{"spur_mode", "x"}}, "Spur Mode: Normal", "Custom name: --"},
      {{{"spur_mode", "3"}}, "Spur Mode: Tri", "Custom name: --"},
      // Without spur_mode the drop-down keeps its text.
      {{{"unit_name", "Lab"}}, "Spur Mode: Tri", "Custom name: Lab"},
  };
  for (const auto& c : cases) {
    window->device().apply_device_info(c.details);
    EXPECT_EQ(window->unit_info().device_mode.get(), c.mode) << c.details.dump();
    EXPECT_EQ(window->unit_info().device_custom_name_text.get(), c.name_text) << c.details.dump();
  }
  EXPECT_EQ(window->windowTitle().toStdString(), "Maroth Series GUI - ZYL-9220T S/N 100234 (Lab)");
  // Details without a name clear it; a count that is no integer counts 0.
  window->device().apply_device_info({{"controller_count", "three"}, {"remote_client_count", 2}});
  EXPECT_EQ(window->unit_info().controller_count.get(), 0);
  EXPECT_EQ(window->unit_info().remote_client_count.get(), 2);
  EXPECT_EQ(window->windowTitle().toStdString(), "Maroth Series GUI - ZYL-9220T S/N 100234");
}

// A unit whose firmware has no spur mode: the drop-down says so rather than
// show a mode the unit never confirmed, and a choice is refused unsent until
// details with a mode arrive.
TEST_F(SharedStateTest, AUnitWithoutSpurModeShowsThatAndSendsNoChoice) {
  window->device().apply_device_info({{"spur_mode", 2}});
  window->device().apply_device_info({{"spur_mode", nullptr}});
  EXPECT_EQ(window->unit_info().device_mode.get(), "Spur Mode: Unsupported");
  EXPECT_EQ(window->device().device_mode_dropdown->text().toStdString(), "Spur Mode: Unsupported");
  window->device().set_device_mode("Spur Mode: Low");
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"Spur mode not supported|This unit's firmware does not support spur mode."});
  EXPECT_EQ(window->unit_info().device_mode.get(), "Spur Mode: Unsupported");
  close_messages(*window);
  pump_for(50);
  EXPECT_EQ(unit->count_calls("set_spur_mode"), 0u);

  window->device().apply_device_info({{"spur_mode", 0}});
  window->device().set_device_mode("Spur Mode: Tri");
  ASSERT_TRUE(pump_until([this] { return unit->count_calls("set_spur_mode") == 1; }));
}

TEST_F(SharedStateTest, UnitKeyboardSendsAChangedNameOnly) {
  window->device().device_name_button->click();
  auto* keyboard = window->dialogs().text_keyboard();
  ASSERT_NE(keyboard, nullptr);
  keyboard->close_keyboard();  // Cancel
  pump_for(50);
  for (const auto& call : unit->calls()) EXPECT_EQ(call.rfind("set_unit_name", 0), std::string::npos);
  // Blanks clear the name: sent as the empty name.
  window->unit_info().device_custom_name.set("Old");
  window->device().set_custom_name("");
  ASSERT_TRUE(pump_until([this] { return !window->tasks().busy(); }));
  EXPECT_EQ(unit->last_command(), "set_unit_name ");
}

TEST_F(SharedStateTest, SoundSwitchShowsTheFlagTheUnitConfirms) {
  unit->buzzer_answer = true;  // asked to mute, the unit stays on
  window->sound().sound_toggle_button->click();
  ASSERT_TRUE(pump_until([this] { return window->state().connection_status.get() == "Sound ON"; }));
  EXPECT_TRUE(window->sound().buzzer_enabled.get());
  EXPECT_EQ(window->sound().sound_toggle_button->text(), "Mute");
  unit->buzzer_answer.reset();
  window->sound().sound_toggle_button->click();
  ASSERT_TRUE(pump_until([this] { return window->state().connection_status.get() == "Sound OFF"; }));
  EXPECT_EQ(window->sound().sound_toggle_button->text(), "Unmute");
  ASSERT_TRUE(pump_until([this] { return !sync().update_in_flight(); }));
  bool published = false;
  for (const auto& call : unit->calls()) published |= call == R"(update_shared_gui_state {"ui":{"buzzer_enabled":false}})";
  EXPECT_TRUE(published);
}

}  // namespace
}  // namespace zyl::gui::testing

namespace zyl::gui::testing {
namespace {

class AutoReconnectTest : public WindowFixture {};

TEST_F(AutoReconnectTest, GivesUpAfterSixtyAttemptsAndStopsOnSuccess) {
  make_window();
  auto& lifecycle = window->lifecycle();
  lifecycle.first_reconnect_delay_ms = 2;
  lifecycle.reconnect_interval_ms = 1;
  unit->fail_hook = [](const std::string& call) {
    if (call != "reconnect_hardware") return;
    // Long enough for the window to ask for a start while an attempt runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    throw instrument::CommunicationError("unit is rebooting");
  };
  // Not while no update runs, nor while connected.
  lifecycle.start_software_update_auto_reconnect();
  EXPECT_FALSE(lifecycle.auto_reconnect_scheduled());
  window->set_software_update_in_progress(true);
  unit->push_link_event(LinkEvent::lost);
  ASSERT_TRUE(pump_until([this] { return !window->state().connected; }));
  // The window starts the attempts itself when the link drops during an
  // update; a start now joins that chain, waiting or already under way.
  lifecycle.start_software_update_auto_reconnect();
  EXPECT_TRUE(lifecycle.auto_reconnect_scheduled() || lifecycle.auto_reconnect_in_flight());
  // A start while an attempt is under way (the window asks again on every
  // report of the update) keeps its count and starts no second chain.
  ASSERT_TRUE(pump_until([&] { return lifecycle.auto_reconnect_in_flight() && lifecycle.auto_reconnect_attempts() >= 3; }));
  const int attempts_so_far = lifecycle.auto_reconnect_attempts();
  lifecycle.start_software_update_auto_reconnect();
  EXPECT_FALSE(lifecycle.auto_reconnect_scheduled());
  EXPECT_EQ(lifecycle.auto_reconnect_attempts(), attempts_so_far);
  const std::string gave_up =
      "Unit is taking longer than expected -- press Refresh ZYL Connection when it is back online.";
  ASSERT_TRUE(pump_until([this, &gave_up] { return window->state().connection_status.get() == gave_up; }));
  std::size_t attempts = 0;
  for (const auto& call : unit->calls()) attempts += call == "reconnect_hardware";
  EXPECT_EQ(attempts, static_cast<std::size_t>(SOFTWARE_UPDATE_RECONNECT_MAX_ATTEMPTS));
  EXPECT_FALSE(lifecycle.auto_reconnect_scheduled());

  // The next start counts afresh; a unit that answers ends the cycle.
  unit->fail_hook = {};
  lifecycle.start_software_update_auto_reconnect();
  ASSERT_TRUE(pump_until([this] { return window->state().connected && !window->tasks().busy(); }));
  EXPECT_EQ(window->state().connection_status.get(), "ZYL Connection Refreshed");
  EXPECT_EQ(lifecycle.auto_reconnect_attempts(), 1);
  EXPECT_FALSE(lifecycle.auto_reconnect_scheduled());
}

}  // namespace
}  // namespace zyl::gui::testing

namespace zyl::gui::testing {
namespace {

class LaptopSettingsTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowOptions options;
    options.role = WindowRole::laptop;
    options.auto_connect = false;
    make_window(options, false);
  }
  std::size_t name_sends() { return unit->count_calls("set_unit_name"); }
};

TEST_F(LaptopSettingsTest, NameDialogSavesOnEnterOrSaveAndCancelSendsNothing) {
  auto& page = window->device();
  page.device_name_button->click();
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"Not connected|Connect to a device before setting a custom name."});
  close_messages(*window);
  page.multi_session_button->setEnabled(true);
  page.toggle_multi_session();
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"Not connected|Connect to a device before changing Multi-Session."});
  close_messages(*window);

  window->lifecycle().connect_selected_device();
  ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
  EXPECT_NE(std::find(unit->calls().begin(), unit->calls().end(),
                      "acquire_control " + QHostInfo::localHostName().toStdString() + " laptop"),
            unit->calls().end());

  page.device_name_button->click();
  ASSERT_TRUE(page.name_dialog);
  page.name_entry->setText("  Bench 9 ");
  QTest::keyClick(page.name_entry.data(), Qt::Key_Return);
  ASSERT_TRUE(pump_until([this] { return !window->tasks().busy() && name_sends() == 1; }));
  EXPECT_EQ(unit->last_command(), "set_unit_name Bench 9");
  EXPECT_FALSE(page.name_dialog);
  pump_for(50);
  EXPECT_EQ(name_sends(), 1u);

  // Save sends even an unchanged name; Cancel sends nothing.
  page.device_name_button->click();
  ASSERT_TRUE(page.name_dialog);
  EXPECT_EQ(page.name_entry->text(), "Bench 9");
  for (auto* b : page.name_dialog->findChildren<FlatButton*>()) {
    if (b->text() == "Save") b->click();
  }
  ASSERT_TRUE(pump_until([this] { return !window->tasks().busy() && name_sends() == 2; }));
  page.device_name_button->click();
  for (auto* b : page.name_dialog->findChildren<FlatButton*>()) {
    if (b->text() == "Cancel") b->click();
  }
  pump_for(50);
  EXPECT_EQ(name_sends(), 2u);
  EXPECT_FALSE(page.name_dialog);
}

}  // namespace
}  // namespace zyl::gui::testing
