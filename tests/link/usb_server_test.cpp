#include <gtest/gtest.h>

#include <algorithm>

#include "link/errors.hpp"
#include "link/usb_client.hpp"
#include "tests/support/server_fixture.hpp"
#include "sim/link/fake_usb_bridge.hpp"

namespace zyl::link {
namespace {

using testing::eventually;

// The adapter over the USB client, through the fake bridge, into the same
// hardware server the TCP clients use.
class UsbServerPath : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    session = server->open_local_session("USB-B bridge");
    bridge = std::make_shared<sim::FakeUsbBridge>(
        [this](const Json& request) { return server->handle_local_request(session, request); }, clock);
    UsbClientOptions options;
    options.backend = bridge;
    options.clock = clock;
    usb = std::make_shared<ZYLUsbClient>(options);
    adapter = std::make_unique<NetworkZYL7000Controller>(nullptr, "USB-B", 0, usb, clock);
    adapter->add_state_callback([this](const instrument::DeviceState& s) {
      seen(Json{{"type", "state"}, {"f", s.frequency_hz}});
    });
  }
  void TearDown() override {
    adapter.reset();
    usb.reset();
    ServerFixture::TearDown();
  }

  int session = 0;
  std::shared_ptr<sim::FakeUsbBridge> bridge;
  std::shared_ptr<ZYLUsbClient> usb;
  std::unique_ptr<NetworkZYL7000Controller> adapter;
};

TEST_F(UsbServerPath, ConnectsAndCommandsTheUnitOverUsb) {
  const auto identity = adapter->connect();
  EXPECT_EQ(identity.model, "ZYL-7220");
  EXPECT_TRUE(adapter->connection()->available);
  EXPECT_EQ(adapter->set_frequency_hz(4e9), 4e9);
  EXPECT_EQ(unit.instrument->snapshot().settings.frequency_hz, 4e9);
  // Over USB a reply that carries the state runs the state callbacks, as a
  // pushed state does over TCP.
  EXPECT_GE(seen.count("state"), 1u);
}

TEST_F(UsbServerPath, ThePeriodicPullBringsStateChangedByAnotherClient) {
  adapter->connect();
  adapter->get_shared_gui_state();  // first pull: the state comes along
  seen.clear();
  adapter->get_shared_gui_state();
  EXPECT_EQ(seen.count("state"), 0u) << "an unchanged state is not sent again";

  auto& lan = connect_adapter();
  lan.set_frequency_hz(6e9);
  lan.update_shared_gui_state(Json{{"cw", Json{{"power_step_db", 0.5}}}});
  const Json shared = adapter->get_shared_gui_state();
  EXPECT_EQ(shared["cw"]["power_step_db"], 0.5);
  ASSERT_EQ(seen.count("state"), 1u);
  EXPECT_EQ(adapter->state()->frequency_hz, 6e9);
  EXPECT_EQ(adapter->shared_gui_revision(), lan.shared_gui_revision());
}

TEST_F(UsbServerPath, AUsbLaptopTakesPartInTheControlLock) {
  adapter->connect();
  auto& lan = connect_adapter();
  lan.acquire_control("bench laptop");
  EXPECT_THROW(adapter->acquire_control("usb laptop"), LinkRejectionError);
  lan.release_control();
  EXPECT_EQ(adapter->acquire_control("usb laptop")["owner_label"], "usb laptop");
  ASSERT_TRUE(eventually([&] { return lan.control_status()["available"] == false; }));
}

TEST_F(UsbServerPath, OutOfOrderAndRetriedExchangesStillReachTheServerOnce) {
  adapter->connect();
  bridge->set_reply_mode(sim::FakeUsbBridge::ReplyMode::OUT_OF_ORDER);
  EXPECT_EQ(adapter->set_power_dbm(-7.25), -7.25);
  bridge->set_reply_mode(sim::FakeUsbBridge::ReplyMode::FRAMED);
  // A lost state read is repeated; a lost power change is not.
  bridge->stay_silent_for(1);
  EXPECT_NO_THROW(adapter->synchronize_core_state());
  bridge->stay_silent_for(1);
  const auto sent_before = bridge->requests().size();
  const auto before = unit.instrument->commands().size();
  EXPECT_THROW(adapter->set_power_dbm(-6.0), LinkTimeoutError);
  // The bridge swallowed it once and it was not sent again: the unit never saw it.
  EXPECT_EQ(bridge->requests().size(), sent_before + 1);
  const auto commands = unit.instrument->commands();
  EXPECT_EQ(std::count_if(commands.begin() + static_cast<long>(before), commands.end(),
                          [](const std::string& c) { return c.rfind("POWER ", 0) == 0; }),
            0);
}

}  // namespace
}  // namespace zyl::link
