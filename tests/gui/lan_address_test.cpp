// The address in the output bar: read off the event loop on the unit's
// screen, never on the laptop.
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <fstream>

#include "gui/device/device_page.hpp"
#include "gui/network/network_area.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

class LanAddressTest : public WindowFixture {
 protected:
  void SetUp() override {
    // An `ip` that answers slowly, as on a loaded Pi, and notes each call.
    marker = dir_.filePath("ip_called").toStdString();
    write_script("ip", "echo called >> '" + marker +
                           "'\nsleep 0.4\n"
                           "echo '2: eth0    inet 10.20.30.40/24 brd 10.20.30.255 scope global eth0'\n");
    std::ofstream(dir_.filePath("carrier").toStdString()) << "1\n";
    configure_services = [this](WindowServices& services) {
      services.network.ip = dir_.filePath("ip").toStdString();
      services.network.carrier_file = dir_.filePath("carrier").toStdString();
      services.network.ip_timeout_seconds = 2.0;
    };
  }
  void write_script(const std::string& name, const std::string& body) {
    QString path = dir_.filePath(QString::fromStdString(name));
    std::ofstream(path.toStdString()) << "#!/bin/sh\n" << body;
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  std::string shown() { return window->network().lan_ip_text.get(); }

  std::string marker;
};

TEST_F(LanAddressTest, TheUnitScreenReadsItsAddressWithoutHoldingUpTheWindow) {
  WindowOptions options;
  options.auto_connect = false;
  make_window(options, false);
  // The longest gap between two turns of the event loop while the slow `ip`
  // runs: read on the loop it would be at least 400 ms.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start(1);
  ASSERT_TRUE(pump_until([&] { return shown() == "IP: 10.20.30.40"; }, 5000));
  tick.stop();
  EXPECT_LT(longest, 200);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(marker)));
}

TEST_F(LanAddressTest, TheLaptopShowsNoAddressAndNeverAsks) {
  WindowOptions options;
  options.auto_connect = false;
  options.role = WindowRole::laptop;
  make_window(options, false);
  // The laptop searches for units: on this machine only.
  window->device().picker().finder().discovery_options.candidate_hosts = std::vector<std::string>{"127.0.0.1"};
  window->device().picker().finder().discovery_options.udp_targets = std::vector<link::UdpTarget>{};
  window->device().picker().finder().discovery_options.use_usb = false;
  // The first poll would run 100 ms after the start and take 400 ms.
  pump_for(800);
  EXPECT_EQ(shown(), "");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(marker)));
}

}  // namespace
}  // namespace zyl::gui::testing
