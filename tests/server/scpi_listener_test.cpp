#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "link/link_test_support.hpp"
#include "sim/fake_clock.hpp"
#include "server/hardware_server.hpp"
#include "server/scpi_listener.hpp"
#include "sim/link/simulated_unit.hpp"
#include "support/loopback_peer.hpp"
#include "tests/support/simulated_server.hpp"

namespace zyl::server {

using namespace zyl::sim;
namespace {

using zyl::testing::LoopbackPeer;

// The server and its SCPI listener on free loopback ports; peers connect
// from other loopback addresses as hosts of a lab LAN would.
class ScpiListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link::testing::require_loopback_only();
    auto parts = sim::testing::simulated_server_parts(clock);
    auto quiet = parts.logger;
    unit = parts.unit;
    parts.options.connection_limits.max_per_peer = 3;
    server = std::make_unique<ZYLHardwareServer>(unit.served, parts.options);
    server->start();
    ScpiListenerOptions scpi_options;
    scpi_options.port = 0;
    scpi_options.logger = quiet;
    scpi_options.max_line_bytes = 1024;
    listener = std::make_unique<ScpiListener>(*server, scpi_options);
    listener->start();
  }
  void TearDown() override {
    listener->stop();
    server->stop();
  }

  std::optional<std::string> ask(LoopbackPeer& peer, const std::string& line) {
    if (!peer.send_all(line + "\n")) return std::nullopt;
    return peer.read_line(5.0);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SimulatedUnit unit;
  std::unique_ptr<ZYLHardwareServer> server;
  std::unique_ptr<ScpiListener> listener;
};

TEST_F(ScpiListenerTest, OverlongLinesAndHeldHalfLinesHarmNoOne) {
  LoopbackPeer flooder("127.0.0.2", listener->port());
  LoopbackPeer holder("127.0.0.3", listener->port());
  LoopbackPeer operator_("127.0.0.4", listener->port());
  ASSERT_TRUE(flooder.open() && holder.open() && operator_.open());

  // A line beyond the cap is dropped up to its line feed, whatever it held.
  ASSERT_TRUE(flooder.send_all("FREQ 3GHZ;" + std::string(4000, ' ') + "FREQ 4GHZ\n"));
  EXPECT_EQ(ask(flooder, "SYST:ERR?"), "-363,\"Input buffer overrun;line longer than 1024 bytes\"");
  EXPECT_EQ(ask(flooder, "FREQ?"), "1000000000");
  // A half line held open, a binary block, CR LF endings.
  ASSERT_TRUE(holder.send_all("FREQ 5G"));
  ASSERT_TRUE(flooder.send_all("LIST:FREQ #3abc\r\n"));
  EXPECT_EQ(ask(flooder, "SYST:ERR?\r"), "-168,\"Block data not allowed\"");

  EXPECT_EQ(ask(operator_, "FREQ 2GHZ;FREQ?;*OPC?"), "2000000000;1");  // one response message
  EXPECT_EQ(unit.instrument->snapshot().settings.frequency_hz, 2e9);

  // The held line completes as sent.
  ASSERT_TRUE(holder.send_all("HZ;FREQ?\n"));
  EXPECT_EQ(holder.read_line(5.0), "5000000000");
}

TEST_F(ScpiListenerTest, ConnectionsCountAgainstTheServersPeerLimits) {
  // One JSON-line connection and two SCPI ones fill the address's share.
  LoopbackPeer json("127.0.0.2", server->port());
  ASSERT_TRUE(json.hello().has_value());
  LoopbackPeer first("127.0.0.2", listener->port());
  LoopbackPeer second("127.0.0.2", listener->port());
  ASSERT_EQ(ask(first, "*OPC?"), "1");
  ASSERT_EQ(ask(second, "*OPC?"), "1");
  LoopbackPeer third("127.0.0.2", listener->port());
  EXPECT_TRUE(third.closed_by_server(5.0));
  // Another address is not held back by it.
  LoopbackPeer other("127.0.0.3", listener->port());
  EXPECT_EQ(ask(other, "*OPC?"), "1");
}

TEST_F(ScpiListenerTest, ClosingAConnectionReleasesItsControlAndTheWindowsSeeItsLabel) {
  LoopbackPeer window("127.0.0.5", server->port());
  ASSERT_TRUE(window.hello().has_value());
  {
    LoopbackPeer scpi("127.0.0.2", listener->port());
    ASSERT_EQ(ask(scpi, "SYST:LOCK:REQ?"), "1");
    // The window is told who holds the unit, and refused.
    bool told = false;
    for (int i = 0; i < 10 && !told; ++i) {
      const auto message = window.read(5.0);
      ASSERT_TRUE(message.has_value());
      told = message->value("type", "") == "control_status" &&
             (*message)["control"].value("owner_label", link::Json()) == "SCPI 127.0.0.2";
    }
    EXPECT_TRUE(told);
    const auto refused =
        window.request("command", link::Json{{"name", "set_frequency_hz"}, {"params", {{"frequency_hz", 3e9}}}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->value("error", ""), "Unit is controlled by SCPI 127.0.0.2");
    // A change over SCPI reaches the window at once.
    ASSERT_TRUE(scpi.send_all("FREQ 2.5GHZ\n"));
    bool pushed = false;
    for (int i = 0; i < 10 && !pushed; ++i) {
      const auto message = window.read(5.0);
      ASSERT_TRUE(message.has_value());
      pushed = message->value("type", "") == "state" && (*message)["state"].value("frequency_hz", 0.0) == 2.5e9;
    }
    EXPECT_TRUE(pushed);
  }
  for (int i = 0; i < 200 && server->control_status()["owner_id"] != nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->control_status()["owner_id"], nullptr);
}

}  // namespace
}  // namespace zyl::server
