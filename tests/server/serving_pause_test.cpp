// The seam a unit's reboot goes through: the server stops serving its port
// and its clients, then serves the same port again.
#include <gtest/gtest.h>

#include <memory>

#include "link/link_test_support.hpp"
#include "server/hardware_server.hpp"
#include "sim/fake_clock.hpp"
#include "support/loopback_peer.hpp"
#include "tests/support/simulated_server.hpp"

namespace zyl::server {
namespace {

using zyl::testing::LoopbackPeer;

TEST(ServingPause, RefusesThePortDropsTheClientsThenServesTheSamePortAgain) {
  link::testing::require_loopback_only();
  auto clock = std::make_shared<sim::FakeClock>();
  auto parts = sim::testing::simulated_server_parts(clock);
  ZYLHardwareServer server(parts.unit.served, parts.options);
  server.start();
  const int port = server.port();

  LoopbackPeer client("127.0.0.2", port);
  ASSERT_TRUE(client.hello().has_value());
  const auto reply = client.request("get_state");
  ASSERT_TRUE(reply.has_value());

  server.pause_serving();
  EXPECT_TRUE(client.closed_by_server(5.0)) << "every client is dropped";
  LoopbackPeer away("127.0.0.3", port);
  EXPECT_FALSE(away.open()) << "the port is refused while the unit is away";

  ASSERT_TRUE(server.resume_serving());
  EXPECT_EQ(server.port(), port);
  LoopbackPeer back("127.0.0.3", port);
  ASSERT_TRUE(back.hello().has_value()) << "the same port serves again";
  // Resuming twice is harmless.
  EXPECT_TRUE(server.resume_serving());

  server.stop();
  EXPECT_FALSE(server.resume_serving()) << "a stopped server stays stopped";
  LoopbackPeer after("127.0.0.4", port);
  EXPECT_FALSE(after.open());
}

}  // namespace
}  // namespace zyl::server
