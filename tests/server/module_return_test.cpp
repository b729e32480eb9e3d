// A module whose link is lost comes back without anyone pressing anything:
// the server refuses what needs it at once, verifies it again with a
// back-off, writes nothing to it on the way, and tells every client.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/link_test_support.hpp"
#include "link/network_client.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/support/simulated_server.hpp"

using namespace zyl::server;

namespace zyl::sim {
namespace {

using link::Json;
using link::testing::eventually;
using link::testing::MessageLog;

const std::string REQUIRED = "A verified device connection is required: ";

using testing::answer;
using testing::command;

class ModuleReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    link::testing::require_loopback_only();
    auto parts = testing::simulated_server_parts(clock);
    unit = parts.unit;
    parts.options.reverify_delays_seconds = {0.5, 1.0, 2.0};
    server = std::make_unique<ZYLHardwareServer>(unit.served, parts.options);
    server->start();
    client = std::make_unique<link::ZYLNetworkClient>("127.0.0.1", server->port(), 0.05, 15.0);
    client->add_callback([this](const Json& message) { log(message); });
    client->start();
    EXPECT_TRUE(eventually([&] { return log.count("hello") == 1; }));
  }
  void TearDown() override {
    client->stop();
    server->stop();
  }

  // Moves the server's clock on in small steps, so a waiting retry sees each.
  void let_time_pass(double seconds) {
    for (double passed = 0; passed < seconds; passed += 0.05) {
      clock->advance(0.05);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::size_t identity_queries() const {
    const auto sent = unit.instrument->commands();
    return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), "*IDN?"));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SimulatedUnit unit;
  std::unique_ptr<ZYLHardwareServer> server;
  MessageLog log;  // outlives the client whose callback fills it
  std::unique_ptr<link::ZYLNetworkClient> client;
};

TEST_F(ModuleReturn, ALostModuleIsVerifiedAgainByItselfAndKeepsItsOutput) {
  ASSERT_EQ(answer(*client, "command", command("set_rf_enabled", {{"enabled", true}})), "ok");
  unit.instrument->set_unresponsive(true);
  const std::string lost = answer(*client, "command", command("set_frequency_hz", {{"frequency_hz", 3e9}}));
  EXPECT_EQ(lost.rfind("Timed out waiting for response to ", 0), 0u) << lost;
  ASSERT_TRUE(eventually([&] { return log.count("hardware_error") == 1; }));
  EXPECT_FALSE(server->hardware_available());

  // Refused at once with the reason, without waiting on the module.
  EXPECT_EQ(answer(*client, "command", command("set_power_dbm", {{"power_dbm", 0}})), REQUIRED + lost);
  EXPECT_EQ(answer(*client, "get_state"), REQUIRED + lost);

  // No time passes, no try: the server does not spin on a silent module.
  const std::size_t before = identity_queries();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(identity_queries(), before);

  // Tries while it stays silent fail quietly; the clients hear nothing new.
  let_time_pass(2.0);
  EXPECT_GT(identity_queries(), before);
  EXPECT_FALSE(server->hardware_available());
  EXPECT_EQ(log.count("hardware_error"), 1u);
  EXPECT_EQ(log.count("hello"), 1u);

  unit.instrument->clear_commands();
  unit.instrument->set_unresponsive(false);
  ASSERT_TRUE(eventually([&] {
    let_time_pass(0.5);
    return server->hardware_available();
  }));

  // Every client hears the module is back: a hello, then its confirmed state,
  // which is the output the module kept (nothing was written to it).
  ASSERT_TRUE(eventually([&] { return log.count("hello") == 2 && log.count("state") >= 1; }));
  const auto states = log.of_type("state");
  EXPECT_EQ(states.back()["state"]["rf_state"], "on");
  for (const auto& sent : unit.instrument->commands()) {
    EXPECT_TRUE(sent.find('?') != std::string::npos) << "written while verifying again: " << sent;
  }
  EXPECT_TRUE(unit.instrument->snapshot().settings.rf_on);
  EXPECT_EQ(answer(*client, "command", command("set_frequency_hz", {{"frequency_hz", 3e9}})), "ok");
}

TEST_F(ModuleReturn, AnOperatorsReconnectEndsTheRetries) {
  unit.instrument->set_unresponsive(true);
  EXPECT_NE(answer(*client, "command", command("set_frequency_hz", {{"frequency_hz", 3e9}})), "ok");
  ASSERT_TRUE(eventually([&] { return log.count("hardware_error") == 1; }));
  unit.instrument->set_unresponsive(false);
  ASSERT_EQ(answer(*client, "command", command("reconnect_hardware")), "ok");
  EXPECT_TRUE(server->hardware_available());
  const std::size_t after = identity_queries();
  let_time_pass(5.0);
  EXPECT_EQ(identity_queries(), after) << "no retry once the module is back";
}

}  // namespace
}  // namespace zyl::sim
