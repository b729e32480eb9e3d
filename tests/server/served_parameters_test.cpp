// Settings that the controller takes only as true booleans arrive in the
// server as JSON; anything else gets the controller's own refusal, before the
// unit is touched.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <functional>

#include "instrument/errors.hpp"
#include "sim/fake_clock.hpp"
#include "server/hardware_server.hpp"
#include "sim/link/simulated_unit.hpp"

namespace zyl::server {

using namespace zyl::sim;
namespace {

using link::Json;

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

struct ServedParameters : ::testing::Test {
  void SetUp() override {
    SimulatedUnitOptions options;
    options.clock = std::make_shared<FakeClock>();
    options.logger = quiet_logger();
    unit = make_simulated_unit(options);
    unit.served->connect();
    // Whatever connecting recorded is dropped here, after connect(), so that the empty command
    // list checked at the end of the first test speaks only of the refused requests.
    unit.instrument->clear_commands();
  }
  SimulatedUnit unit;
};

TEST_F(ServedParameters, NonBooleanSettingsGetTheControllerRefusal) {
  const std::string rf = "RF state must be enabled or disabled";
  const std::string phase = "Phase mode must be enabled or disabled";
  const std::string repetition = "Sweep repetition mode must be single or continuous";
  const std::string rf_at_end = "RF-at-end behavior must be enabled or disabled";
  // Both bases are complete requests that the server accepts as they stand, which the end of this
  // test proves. A refusal in the table therefore comes from the setting added to them and not
  // from a gap in the sweep, which runs from 1 to 2 GHz in steps of 100 MHz.
  const Json sweep{{"start_hz", 1e9}, {"stop_hz", 2e9}, {"step_hz", 1e8}, {"dwell_ms", 10}};
  const Json list{{"frequencies_hz", {1e9, 2e9}}, {"dwell_ms", 10}};
  // Takes params by value, so sweep and list stay unchanged for the later rows and calls can be
  // nested. An existing key is overwritten: with(sweep, "start_hz", "lots") replaces 1e9.
  const auto with = [](Json params, const char* key, Json value) {
    params[key] = std::move(value);
    return params;
  };
  // An exception type cannot be stored in a table, so each row carries a predicate that tests for
  // it.
  struct Case {
    std::string command;
    Json params;
    std::string message;
    std::function<bool(const std::exception&)> is_kind;
  };
  // The pointer form of dynamic_cast gives null for another type instead of throwing, so a wrong
  // kind shows up as a failed expectation. Classes derived from the named one pass as well.
  const auto unsafe = [](const std::exception& e) {
    return dynamic_cast<const instrument::UnsafeStateError*>(&e) != nullptr;
  };
  const auto invalid_phase = [](const std::exception& e) {
    return dynamic_cast<const instrument::InvalidPhaseError*>(&e) != nullptr;
  };
  const auto invalid_sweep = [](const std::exception& e) {
    return dynamic_cast<const instrument::InvalidSweepError*>(&e) != nullptr;
  };
  const std::vector<Case> cases = {
      {"set_rf_enabled", Json{{"enabled", 1}}, rf, unsafe},
      {"set_rf_enabled", Json{{"enabled", "true"}}, rf, unsafe},
      {"set_rf_enabled", Json{{"enabled", nullptr}}, rf, unsafe},
      {"set_rf_enabled", Json::object(), rf, unsafe},
      {"set_phase_enabled", Json{{"enabled", 1}}, phase, invalid_phase},
      {"set_phase_enabled", Json{{"enabled", "on"}}, phase, invalid_phase},
      {"configure_frequency_sweep", with(sweep, "continuous", 0), repetition, invalid_sweep},
      {"configure_frequency_sweep", with(sweep, "continuous", "single"), repetition, invalid_sweep},
      {"configure_frequency_sweep", with(sweep, "rf_off_at_end", 1), rf_at_end, invalid_sweep},
      {"configure_frequency_sweep", with(sweep, "rf_off_at_end", nullptr), rf_at_end, invalid_sweep},
      // The settings are judged before the values.
      {"configure_frequency_sweep", with(with(sweep, "start_hz", "lots"), "continuous", 1), repetition,
       invalid_sweep},
      {"configure_list_sweep", with(list, "continuous", Json::array()), repetition, invalid_sweep},
      {"configure_list_sweep", with(list, "rf_off_at_end", "yes"), rf_at_end, invalid_sweep},
  };
  for (const auto& c : cases) {
    // Names the command and its parameters in a failure, since the rows share the same assertions.
    SCOPED_TRACE(c.command + " " + c.params.dump());
    try {
      // Has to throw. If it returns, the failure is recorded and the loop goes on with the next
      // row.
      unit.served->run(c.command, c.params);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_TRUE(c.is_kind(error)) << "error of the controller's kind";
    }
  }
  // Has to stand before the accepted requests below, which are free to send commands to the unit.
  EXPECT_TRUE(unit.instrument->commands().empty()) << "nothing reached the unit";

  // Absent settings take their defaults; true booleans pass.
  EXPECT_NO_THROW(unit.served->run("configure_frequency_sweep", sweep));
  // Passes one setting as true and the other as false, so that a check taking false for a missing
  // or wrong value would be caught.
  EXPECT_NO_THROW(unit.served->run("configure_list_sweep", with(with(list, "continuous", true), "rf_off_at_end", false)));
  EXPECT_NO_THROW(unit.served->run("disarm_configured_sweep", Json::object()));
  EXPECT_EQ(unit.served->run("set_rf_enabled", Json{{"enabled", false}}).result, "off");
}

// Sends one of the refused requests above through a server session, where the exception has to
// come back as a reply with ok false and the same text.
TEST_F(ServedParameters, TheRefusalReachesTheClientAsTheReplyError) {
  HardwareServerOptions options;
  // Port 0 lets the system pick a free port, so the test cannot collide with another server on the
  // machine.
  options.port = 0;
  options.discovery = false;
  // The server runs on the unit's own fake clock, so both share one time.
  options.clock = unit.clock;
  options.logger = quiet_logger();
  ZYLHardwareServer server(unit.served, options);
  server.start();
  const int session = server.open_local_session("test");
  // The request is handed over within the process and the reply is the return value, so no socket
  // or waiting is involved.
  const Json reply = server.handle_local_request(
      session, Json{{"type", "command"}, {"id", 3}, {"name", "set_rf_enabled"}, {"params", {{"enabled", 1}}}});
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], "RF state must be enabled or disabled");
  server.close_local_session(session);
  server.stop();
}

}  // namespace
}  // namespace zyl::server
