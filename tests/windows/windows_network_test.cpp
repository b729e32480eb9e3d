// What the laptop does on Windows instead of the chassis' network settings:
// the address display stays empty, the helper is never run, and the IP
// dialog is replaced by a message.
#include <QFile>
#include <fstream>

#include "gui/network/network_area.hpp"
#include "gui/network/network_config.hpp"
#include "tests/gui/gui_test_support.hpp"

namespace zyl::gui::testing {
namespace {

class WindowsNetworkTest : public WindowFixture {
 protected:
  void SetUp() override {
    // A carrier and an `ip` that would answer: on Windows neither is read.
    std::ofstream(dir_.filePath("carrier").toStdString()) << "1\n";
    std::ofstream(dir_.filePath("helper").toStdString()) << "not run\n";
    configure_services = [this](WindowServices& services) {
      services.network.ip = dir_.filePath("ip.exe").toStdString();
      services.network.carrier_file = dir_.filePath("carrier").toStdString();
      services.network.helper = dir_.filePath("helper").toStdString();
      paths = services.network;
    };
  }
  NetworkPaths paths;
};

TEST_F(WindowsNetworkTest, NoAddressNoHelperAndTheIpDialogSaysWhereItIs) {
  EXPECT_FALSE(network_configuration_supported());
  WindowOptions options;
  options.auto_connect = false;
  make_window(options, false);
  pump_for(500);
  EXPECT_EQ(window->network().lan_ip_text.get(), "");
  EXPECT_EQ(read_ethernet_ip_text(paths), "");
  try {
    network_helper_payload(paths, {"status"});
    ADD_FAILURE() << "the helper was called";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "IP configuration is available only on the ZYL touchscreen");
  }
  window->network().open_ip_configuration(false);
  EXPECT_EQ(window->network().dialog(), nullptr);
  EXPECT_EQ(messages(*window),
            std::vector<std::string>{"IP Configuration|IP configuration is available from the ZYL touchscreen."});
}

}  // namespace
}  // namespace zyl::gui::testing
