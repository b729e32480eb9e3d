// The Windows laptop's window against a real chassis server: the Linux
// zyl-sim-server that the test run starts on 127.0.0.1 (ZYL_E2E_PORT). Every
// value is checked as the window shows it after the server confirmed it.
#include <cstdlib>
#include <string>

#include "app/laptop_window_options.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

int server_port() {
  const char* text = std::getenv("ZYL_E2E_PORT");
  return text != nullptr && *text != '\0' ? std::atoi(text) : 8765;
}

class LaptopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    WindowServices services;
    services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
    window = std::make_unique<RFSignalGenerator>(app::laptop_window_options(), services);
    // The start-up search asks the loopback address only, as a laptop on the
    // unit's direct link asks the unit's address.
    auto& finder = window->device().picker().finder();
    finder.discovery_options.udp_targets = std::vector<link::UdpTarget>{{"127.0.0.1", server_port()}};
    finder.discovery_options.candidate_hosts = std::vector<std::string>{"127.0.0.1"};
    finder.discovery_options.use_usb = false;
    window->show();
  }
  void TearDown() override {
    if (window && window->state().connected) {
      window->lifecycle().disconnect_selected_device();
      pump_until([this] { return !window->state().connected && idle(); }, 10000);
    }
    window.reset();
    QApplication::processEvents();
  }
  bool idle() { return !window->tasks().busy() && !window->tasks().has_pending(); }
  std::string status() { return window->state().connection_status.get(); }

  QTemporaryDir dir;
  std::unique_ptr<RFSignalGenerator> window;
};

TEST_F(LaptopEndToEnd, FindsTheUnitConnectsAndDrivesItThroughTheServer) {
  auto& finder = window->device().picker().finder();
  ASSERT_TRUE(pump_until([&] { return finder.selected().has_value() && !finder.running(); }, 20000))
      << "no unit found on 127.0.0.1:" << server_port();
  const auto found = *finder.selected();
  EXPECT_EQ(found.value("host", ""), "127.0.0.1");
  EXPECT_EQ(found.value("port", 0), server_port());

  window->lifecycle().connect_selected_device();
  ASSERT_TRUE(pump_until([this] { return window->state().connected && window->state().shared_gui_ready && idle(); },
                         30000))
      << status();
  EXPECT_EQ(status().rfind("Connected: ", 0), 0u) << status();
  EXPECT_TRUE(window->output().lan_ip_label->text().isEmpty()) << "the laptop shows no address of its own";

  // A CW change is shown once the unit confirmed it.
  window->show_page(Page::cw);
  window->cw().write_frequency(2450.5);
  ASSERT_TRUE(pump_until([this] { return idle() && status() == "Frequency updated"; }, 15000)) << status();
  EXPECT_EQ(window->cw().frequency_value_button->text(), "2.4505 GHz");
  EXPECT_DOUBLE_EQ(window->confirmed().frequency_mhz.get(), 2450.5);

  window->output().rf_button->click();
  ASSERT_TRUE(pump_until([this] { return idle() && window->output().rf_button->text() == "RF ON"; }, 15000))
      << status();

  // A list sweep: the list goes to the unit, runs, and leaves the unit on its
  // last frequency.
  auto& sweep = window->sweep();
  window->show_page(Page::sweep);
  sweep.show_sweep_mode("List");
  sweep.clear_sweep_list();
  for (double mhz : {1000.0, 2450.123456, 1200.5}) sweep.append_sweep_frequency(mhz);
  sweep.sweep_dwell.set(60.0);
  sweep.toggle_set_cw_last();
  sweep.sweep_button->click();
  ASSERT_TRUE(pump_until([this] { return status() == "Sweep started"; }, 15000)) << status();
  ASSERT_TRUE(pump_until([this] { return idle() && status() == "Sweep finished"; }, 30000)) << status();
  EXPECT_DOUBLE_EQ(window->confirmed().frequency_mhz.get(), 1200.5);
}

}  // namespace
}  // namespace zyl::gui::testing
