#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <cstdlib>
#include <functional>
#include <memory>

#include "gui/cw/cw_page.hpp"
#include "gui/device/device_page.hpp"
#include "gui/device/unit_info.hpp"
#include "gui/dialogs/dialogs.hpp"
#include "gui/dialogs/numeric_keypad.hpp"
#include "gui/reference/reference_area.hpp"
#include "gui/shell/event_loop.hpp"
#include "gui/window/main_window.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/dialogs/message_dialog.hpp"
#include "gui/dialogs/text_keyboard.hpp"
#include "tests/gui/fake_unit.hpp"

namespace zyl::gui::testing {

// One application for the whole test program, on the offscreen platform.
inline QApplication& ensure_app() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("ZYL_LOOPBACK_ONLY", "1", 1);
    static int argc = 1;
    static char name[] = "gui_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Runs the event loop until the predicate holds or the time runs out (the
// limit is generous: sanitizer builds on a busy machine are slow to start).
inline bool pump_until(const std::function<bool()>& done, int timeout_ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::usleep(200);
  }
  return true;
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// The laptop's start-up search, 350 ms after its window was built, run on
// loopback only and waited out, so that what the test does next meets no
// search (nor its "Already connected" box).
inline void finish_start_up_search_on_loopback(RFSignalGenerator& laptop) {
  auto& finder = laptop.device().picker().finder();
  finder.discovery_options.candidate_hosts = std::vector<std::string>{"127.0.0.1"};
  finder.discovery_options.udp_targets = std::vector<link::UdpTarget>{};
  finder.discovery_options.use_usb = false;
  pump_for(400);
  ASSERT_TRUE(pump_until([&finder] { return !finder.running(); }));
}

// Texts of the open message boxes, "title|message".
inline std::vector<std::string> messages(RFSignalGenerator& window) {
  std::vector<std::string> result;
  for (auto* box : window.dialogs().open_messages()) {
    result.push_back((box->title() + "|" + box->message()).toStdString());
  }
  return result;
}

inline void close_messages(RFSignalGenerator& window) {
  for (auto* box : window.dialogs().open_messages()) box->close_box();
}

// A window on a fake unit; `connect` waits for the start-up connection.
class WindowFixture : public ::testing::Test {
 protected:
  void make_window(WindowOptions options = {}, bool wait_connected = true, bool show_window = true) {
    ensure_app();
    options.server_host = "127.0.0.1";
    WindowServices services;
    services.saved_sweep_dir = dir_.filePath("saved_sweeps").toStdString();
    services.make_controller = [this](const std::string&, int, std::shared_ptr<NetworkConnectionStatus> c) {
      unit = std::make_shared<FakeUnit>(c);
      if (configure_unit) configure_unit(*unit);
      return unit;
    };
    if (configure_services) configure_services(services);
    window = std::make_unique<RFSignalGenerator>(options, services);
    if (show_window) window->show();
    if (options.auto_connect && wait_connected) {
      ASSERT_TRUE(pump_until([this] { return connected_and_idle(); }));
    }
  }
  bool connected_and_idle() {
    return window->state().connected && !window->tasks().busy() && !window->tasks().has_pending() &&
           window->state().shared_gui_ready;
  }
  // The unit confirms a running sweep.
  void confirm_sweep_running() {
    DeviceState s = unit->current();
    s.sweep_state = SweepState::ON;
    unit->set_state(s);
    window->apply_device_state(s);
  }
  void TearDown() override {
    if (window) {
      window->close();
      window.reset();
    }
    QApplication::processEvents();
  }

  QTemporaryDir dir_;
  std::function<void(FakeUnit&)> configure_unit;
  std::function<void(WindowServices&)> configure_services;
  std::shared_ptr<FakeUnit> unit;
  std::unique_ptr<RFSignalGenerator> window;
};

}  // namespace zyl::gui::testing
