// Updates through the windows, against the simulated unit's hardware server
// on loopback: the unit's screen asks for firmware, the laptop's picker
// answers it and the simulated bootloader takes the image while every window
// stays locked; a software package is installed across a simulated reboot and
// the laptop reconnects by itself. The firmware path once more across
// processes: zyl-sim-server on its own, the instrument behind a pseudo-terminal.
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <spdlog/sinks/null_sink.h>

#include "gui/device/connection_lifecycle.hpp"
#include "gui/device/device_page.hpp"
#include "gui/shell/flat_button.hpp"
#include "gui/shell/output_bar.hpp"
#include "gui/updates/firmware_update_area.hpp"
#include "gui/updates/software_update_area.hpp"
#include "gui/updates/update_phases.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "server/firmware_flasher.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "sim/link/simulated_installer.hpp"
#include "sim/link/simulated_reboot.hpp"
#include "tests/gui/gui_test_support.hpp"
#include "tests/gui/update_test_windows.hpp"
#include "tests/sim/update_test_support.hpp"
#include "tests/support/server_process.hpp"
#include "update/digest.hpp"
#include "update/intel_hex.hpp"

namespace zyl::gui::testing {
namespace {

using Json = nlohmann::ordered_json;

class UpdateWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    // The unit's waits (bootloader entry, the reboot) pass at once on its
    // own clock; the windows run on real time.
    auto quiet = std::make_shared<spdlog::logger>("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
    sim::SimulatedUnitOptions unit_options;
    unit_options.clock = clock;
    unit_options.logger = quiet;
    unit = sim::make_simulated_unit(unit_options);
    installer = std::make_shared<sim::SimulatedInstaller>(3.0);
    server::HardwareServerOptions options;
    options.port = 0;
    options.discovery = false;
    options.logger = quiet;
    options.clock = clock;
    options.firmware_flasher = sim::make_simulated_unit_flasher(unit);
    options.software_installer = installer;
    options.reboot = sim::simulated_reboot();
    options.software_staging_directory = dir.filePath("staging").toStdString();
    server = std::make_unique<server::ZYLHardwareServer>(unit.served, options);
    server->start();

    touch = make_server_window(false, server->port(), dir);
    ASSERT_TRUE(pump_until([this] { return ready(*touch); }, 15000)) << touch->state().connection_status.get();
    laptop = make_server_window(true, server->port(), dir);
    laptop->lifecycle().first_reconnect_delay_ms = 100;
    laptop->lifecycle().reconnect_interval_ms = 200;
    connect_laptop_on_loopback(*laptop, server->port());
    ASSERT_TRUE(pump_until([this] { return ready(*laptop); }, 15000)) << laptop->state().connection_status.get();
  }
  void TearDown() override {
    for (auto* w : {&touch, &laptop}) {
      if (*w) {
        close_messages(**w);
        (*w)->close();
        w->reset();
      }
    }
    server->stop();
    QApplication::processEvents();
  }

  static bool ready(RFSignalGenerator& w) { return window_ready(w); }
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    auto path = std::filesystem::path(dir.path().toStdString()) / name;
    sim::testing::write_file(path, bytes);
    return path;
  }
  std::string server_phase(const char* section) { return update_phase(server->shared_gui_state()[section]); }

  QTemporaryDir dir;
  std::shared_ptr<sim::FakeClock> clock = std::make_shared<sim::FakeClock>();
  sim::SimulatedUnit unit;
  std::shared_ptr<sim::SimulatedInstaller> installer;
  std::unique_ptr<server::ZYLHardwareServer> server;
  std::unique_ptr<RFSignalGenerator> touch;
  std::unique_ptr<RFSignalGenerator> laptop;
};

TEST_F(UpdateWindowsTest, FirmwareAskedForOnTheUnitIsPickedOnTheLaptopAndFlashedWithEveryWindowLocked) {
  // RF is on before the update.
  QTest::mouseClick(touch->output().rf_button, Qt::LeftButton);
  ASSERT_TRUE(pump_until([this] { return unit.instrument->settings().rf_on && ready(*touch); }));

  // The unit's button is usable once a computer is connected.
  FlatButton* button = touch->firmware_update().button();
  ASSERT_TRUE(pump_until([button] { return button->isEnabled(); }))
      << "remote clients: " << touch->unit_info().remote_client_count.get();
  QTest::mouseClick(button, Qt::LeftButton);

  const std::string hex = sim::testing::make_hex_file(60);
  choose_and_confirm(*laptop, file("release.hex", hex));

  // Follow the flash on both windows: each state is checked as the window
  // has taken it in. Locked while the unit is busy.
  std::vector<std::string> touch_phases;
  std::vector<std::string> unlocked_while_blocking;
  std::vector<int> observers;
  for (auto* w : {touch.get(), laptop.get()}) {
    observers.push_back(w->firmware_update().followed_phase.observe([this, w, &touch_phases, &unlocked_while_blocking](const std::string& p) {
      if (w == touch.get()) touch_phases.push_back(p);
      if (firmware_phase_blocking(p) && w->output().rf_button->isEnabled()) {
        unlocked_while_blocking.push_back((w == touch.get() ? "touch " : "laptop ") + p);
      }
    }));
  }
  ASSERT_TRUE(pump_until(
      [&] {
        return laptop->firmware_update().phase() == "complete" && touch->firmware_update().phase() == "complete" &&
               !laptop->dialogs().open_messages().empty();
      },
      60000))
      << "laptop phase " << laptop->firmware_update().phase() << ", server " << server_phase("firmware");
  EXPECT_NE(std::find(touch_phases.begin(), touch_phases.end(), "flashing"), touch_phases.end());
  EXPECT_TRUE(unlocked_while_blocking.empty()) << unlocked_while_blocking.front();
  touch->firmware_update().followed_phase.unobserve(observers[0]);
  laptop->firmware_update().followed_phase.unobserve(observers[1]);

  // One notice on the laptop that supplied the file, none on the unit.
  pump_for(200);
  ASSERT_EQ(messages(*laptop).size(), 1u);
  EXPECT_EQ(messages(*laptop).front().rfind("Firmware update complete|", 0), 0u) << messages(*laptop).front();
  EXPECT_TRUE(messages(*touch).empty());

  // Every record the bootloader asked for is the file's, unchanged.
  const auto image = update::parse_intel_hex(hex);
  const auto records = unit.instrument->last_bootloader()->records();
  EXPECT_EQ(records.size(), image.lines.size());
  for (const auto& [index, line] : records) EXPECT_EQ(line, image.lines.at(index));
  EXPECT_EQ(unit.instrument->restarts(), 1);

  // RF stays off until an operator turns it on; the windows show it and
  // are usable again.
  EXPECT_FALSE(unit.instrument->settings().rf_on);
  ASSERT_TRUE(pump_until([this] { return touch->output().rf_button->isEnabled(); }));
  EXPECT_FALSE(touch->confirmed().rf_on.get());
}

TEST_F(UpdateWindowsTest, SoftwareIsInstalledAcrossARebootAndTheLaptopReconnectsByItself) {
  const std::string package = sim::testing::make_package(100000, "2026.12.1");
  laptop->software_update().select_software_update();
  choose_and_confirm(*laptop, file("release.zylupdate", package));

  // Both windows lock while the unit installs.
  bool touch_locked = false;
  bool laptop_locked = false;
  ASSERT_TRUE(pump_until(
      [&] {
        touch_locked |= touch->state().software_update_in_progress && !touch->nav_button(Page::cw)->isEnabled();
        laptop_locked |= laptop->state().software_update_in_progress && !laptop->nav_button(Page::cw)->isEnabled();
        return !installer->installed().empty();
      },
      60000));
  EXPECT_TRUE(laptop_locked);
  EXPECT_EQ(installer->installed(), std::vector<std::string>{update::sha256_hex(package)});

  // The unit comes back and reports the end; the laptop is connected again
  // by itself and unlocked.
  ASSERT_TRUE(pump_until(
      [&] {
        touch_locked |= touch->state().software_update_in_progress;
        return ready(*laptop) && !laptop->state().software_update_in_progress &&
               update_phase(laptop->software_update().software_update_state()) == "complete";
      },
      60000))
      << "laptop: " << laptop->state().connection_status.get() << ", connected " << laptop->state().connected
      << ", shared ready " << laptop->state().shared_gui_ready << ", busy " << laptop->tasks().busy() << ", pending "
      << laptop->tasks().pending_action() << ", updating " << laptop->state().software_update_in_progress
      << ", server " << server_phase("software_update");
  EXPECT_TRUE(touch_locked);
  EXPECT_TRUE(laptop->nav_button(Page::cw)->isEnabled());
  EXPECT_FALSE(laptop->software_update().button()->isHidden()) << "the button is back in place of the bar";
  EXPECT_TRUE(laptop->software_update().button()->isEnabled());
  EXPECT_TRUE(messages(*laptop).empty());
  ASSERT_TRUE(pump_until([this] { return ready(*touch) && !touch->state().software_update_in_progress; }, 30000));
}

// The same firmware path across processes: the windows talk to zyl-sim-server
// in a process of its own, which drives the simulated instrument behind a
// pseudo-terminal over the real serial path (115200 baud, then the
// bootloader's 230400), on real time.
TEST(UpdateAcrossProcesses, FirmwarePickedOnTheLaptopReachesTheBootloaderBehindAPseudoTerminal) {
  ensure_app();
  auto instrument = std::make_shared<sim::SimulatedInstrument>(instrument::system_clock());
  sim::PtyServer pty(instrument);
  zyl::testing::ServerProcess server({"--serial", pty.path(), "--poll", "0"});
  ASSERT_GT(server.port(), 0) << "the server did not start on " << pty.path();
  QTemporaryDir dir;
  auto ready = [](RFSignalGenerator& w) { return window_ready(w); };
  auto touch = make_server_window(false, server.port(), dir);
  ASSERT_TRUE(pump_until([&] { return ready(*touch); })) << touch->state().connection_status.get();
  auto laptop = make_server_window(true, server.port(), dir);
  connect_laptop_on_loopback(*laptop, server.port());
  ASSERT_TRUE(pump_until([&] { return ready(*laptop); })) << laptop->state().connection_status.get();

  // The unit's screen asks; the laptop's picker answers.
  FlatButton* button = touch->firmware_update().button();
  ASSERT_TRUE(pump_until([button] { return button->isEnabled(); }));
  QTest::mouseClick(button, Qt::LeftButton);
  QFileDialog* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] { return (dialog = update_file_dialog(*laptop)) != nullptr; }));
  const std::string hex = sim::testing::make_hex_file(120, 11);
  const auto path = std::filesystem::path(dir.path().toStdString()) / "release.hex";
  sim::testing::write_file(path, hex);
  choose_in(dialog, path);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(pump_until([&] { return (box = update_question(*laptop)) != nullptr; }));
  EXPECT_NE(box->text().toStdString().find("121 records (1,920 firmware bytes)"), std::string::npos)
      << box->text().toStdString();
  box->button(QMessageBox::Yes)->click();

  ASSERT_TRUE(pump_until(
      [&] { return laptop->firmware_update().phase() == "complete" && !laptop->dialogs().open_messages().empty(); },
      120000))
      << "laptop phase " << laptop->firmware_update().phase() << ": "
      << update_text(laptop->firmware_update().firmware_state(), "message");
  pump_for(200);
  ASSERT_EQ(messages(*laptop).size(), 1u);
  EXPECT_EQ(messages(*laptop).front().rfind("Firmware update complete|", 0), 0u) << messages(*laptop).front();

  // Every record the bootloader asked for arrived as the file has it, and
  // *BOOT came last.
  const auto image = update::parse_intel_hex(hex);
  const auto bootloader = instrument->last_bootloader();
  ASSERT_TRUE(bootloader);
  const auto records = bootloader->records();
  for (const std::size_t index : bootloader->requests()) {
    ASSERT_TRUE(records.contains(index)) << index;
    EXPECT_EQ(records.at(index), image.lines.at(index)) << index;
  }
  EXPECT_EQ(records.size(), image.lines.size());
  EXPECT_EQ(bootloader->commands().back(), "*BOOT");
  EXPECT_EQ(instrument->restarts(), 1);

  // The server reconnected its controller: both windows work again and read
  // the unit afresh, with RF off.
  ASSERT_TRUE(pump_until([&] { return touch->output().rf_button->isEnabled() && ready(*touch); }));
  QTest::mouseClick(touch->output().rf_button, Qt::LeftButton);
  ASSERT_TRUE(pump_until([&] { return instrument->settings().rf_on && ready(*touch); }))
      << touch->state().connection_status.get();
  close_messages(*laptop);
  laptop->close();
  touch->close();
}

}  // namespace
}  // namespace zyl::gui::testing
