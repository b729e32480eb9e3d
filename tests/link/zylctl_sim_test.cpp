// zylctl's simulator commands: a server over the simulated unit answers
// them; a server over real hardware does not know them, and zylctl says so.
#include <gtest/gtest.h>

#include "tests/support/server_fixture.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/link/sim_requests.hpp"

namespace zyl::link {
namespace {

using testing::run_zylctl;

class ZylctlSimTest : public testing::ServerFixture {
 protected:
  // The fixture's server offers only the wire protocol, as a server over a
  // serial port does; this one also the simulator's requests. `retries`:
  // whether it verifies a lost module again by itself.
  void serve_simulator(bool retries = true) {
    server->stop();
    server::HardwareServerOptions options;
    options.port = 0;
    options.logger = quiet;
    options.clock = clock;
    options.extra_requests = sim::simulator_requests(unit.instrument);
    if (!retries) options.reverify_delays_seconds = {};
    server = std::make_unique<server::ZYLHardwareServer>(gate, options);
    server->start();
  }
};

TEST_F(ZylctlSimTest, AServerOverRealHardwareRefusesSimulatorRequestsClearly) {
  for (const char* command : {"sim external-trigger", "sim temperature 75", "sim status"}) {
    auto run = run_zylctl(server->port(), command);
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.out.find("Unknown request type: sim_"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("zyl-sim-server without --serial"), std::string::npos) << run.out;
  }
  EXPECT_EQ(unit.instrument->snapshot().temperature_c, 40.0);
}

TEST_F(ZylctlSimTest, TheSimulatedUnitIsTriggeredAndHeatedFromOutside) {
  serve_simulator();
  auto hot = run_zylctl(server->port(), "sim temperature 75");
  ASSERT_EQ(hot.status, 0) << hot.out;
  EXPECT_NE(hot.out.find("\"temperature_c\": 75"), std::string::npos) << hot.out;
  EXPECT_EQ(unit.instrument->snapshot().temperature_c, 75.0);
  EXPECT_EQ(run_zylctl(server->port(), "sim temperature warm").status, 1);
  ASSERT_EQ(run_zylctl(server->port(), "sim temperature 41.5").status, 0) << "cool enough for a sweep";

  // An armed external single-step sweep takes one point per pulse.
  auto& adapter = connect_adapter();
  adapter.configure_list_sweep({1e9, 1.1e9, 1.2e9}, 50, "UP", false, true, "External Single Step [dwell]");
  adapter.start_list_sweep(true, "External Single Step [dwell]");
  EXPECT_EQ(adapter.read_sweep_activity().second, instrument::RFState::OFF) << "armed only";
  for (int point = 1; point <= 2; ++point) {
    auto run = run_zylctl(server->port(), "sim external-trigger");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\"sweep_index\": " + std::to_string(point)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"sweep_running\": true"), std::string::npos) << run.out;
  }
  const auto [index, rf] = adapter.read_sweep_activity();
  EXPECT_EQ(index, 2);
  EXPECT_EQ(rf, instrument::RFState::ON) << "the unit switched its output on with the trigger";
}

// What `zylctl state` shows of a running sweep: the server's last read, at
// most its cache age old, and with --fresh the unit as it is now.
TEST_F(ZylctlSimTest, StateFollowsARunningSweepAndFreshReadsTheUnitNow) {
  auto& adapter = connect_adapter();
  adapter.configure_frequency_sweep(1e9, 2e9, 1e7, 200, true, true, "Internal");
  adapter.start_frequency_sweep(true, "Internal");
  auto index = [&](const std::string& command) -> std::int64_t {
    auto run = run_zylctl(server->port(), command);
    EXPECT_EQ(run.status, 0) << run.out;
    const Json state = Json::parse(run.out);
    EXPECT_EQ(state.value("sweep_state", ""), "on") << run.out;
    return state.value("sweep_index", std::int64_t{-1});
  };

  clock->advance(3.5);
  const auto first = index("state");
  EXPECT_GE(first, 17) << "the cache was older than a second: the server read the sweep's position";
  clock->advance(0.5);
  EXPECT_EQ(index("state"), first) << "half a second later the last read still stands";
  const auto now = index("state --fresh");
  EXPECT_GE(now, first + 2) << "--fresh reads the unit for this request";

  // A command during the sweep reads back only what it touched: it does not
  // make the rest of the cached state young again.
  clock->advance(0.6);
  ASSERT_EQ(run_zylctl(server->port(), "device-info").status, 0);
  clock->advance(0.6);
  EXPECT_GE(index("state"), now + 5) << "1.2 s after the last read";
}

// A module that falls silent: zylctl says plainly that it is lost and why,
// and `reconnect` brings it back (here the server's own retries are off, so
// only the script's request can).
TEST_F(ZylctlSimTest, AScriptSeesALostModuleAndReconnectsIt) {
  serve_simulator(false);

  ASSERT_EQ(run_zylctl(server->port(), "sim silent on").status, 0);
  auto failed = run_zylctl(server->port(), "set-frequency 3e9");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("Timed out waiting for response to "), std::string::npos) << failed.out;

  auto state = run_zylctl(server->port(), "state");
  EXPECT_EQ(state.status, 1);
  EXPECT_NE(state.out.find("The unit's synthesizer module is lost: Timed out waiting for response to "),
            std::string::npos)
      << state.out;
  EXPECT_NE(state.out.find("zylctl reconnect"), std::string::npos) << state.out;
  EXPECT_EQ(run_zylctl(server->port(), "reconnect").status, 1) << "still silent";

  ASSERT_EQ(run_zylctl(server->port(), "sim silent off").status, 0);
  auto back = run_zylctl(server->port(), "reconnect");
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_NE(back.out.find("\"model\": \"ZYL-7220\""), std::string::npos) << back.out;
  EXPECT_NE(back.out.find("\"rf_state\": \"off\""), std::string::npos) << back.out;
  EXPECT_EQ(run_zylctl(server->port(), "state").status, 0);
}

// The safe shutdown cut short by a silent module: zylctl prints what was
// sent and confirmed, and fails, since RF off was not confirmed; the server
// knows the module is lost and says why.
TEST_F(ZylctlSimTest, ASweepStopThatCannotConfirmRfOffFailsAndTheModuleIsLost) {
  serve_simulator(false);
  auto& adapter = connect_adapter();
  adapter.configure_frequency_sweep(1e9, 2e9, 1e7, 200, true, false, "Internal");
  adapter.start_frequency_sweep(true, "Internal");
  ASSERT_EQ(run_zylctl(server->port(), "sim silent on").status, 0);

  const auto stop = run_zylctl(server->port(), "sweep-stop");
  EXPECT_EQ(stop.status, 1) << stop.out;
  EXPECT_NE(stop.out.find("\"confirmed_rf_off\": false"), std::string::npos) << stop.out;
  EXPECT_NE(stop.out.find("\"sweep_mode_off_sent\": true"), std::string::npos) << stop.out;
  EXPECT_NE(stop.out.find("The sweep stop could not confirm sweep and RF off: "
                          "Timed out waiting for response to SWE:MODE?"),
            std::string::npos)
      << stop.out;
  const auto state = run_zylctl(server->port(), "state");
  EXPECT_EQ(state.status, 1);
  EXPECT_NE(state.out.find("The unit's synthesizer module is lost: Timed out waiting for response to SWE:MODE?"),
            std::string::npos)
      << state.out;

  ASSERT_EQ(run_zylctl(server->port(), "sim silent off").status, 0);
  ASSERT_EQ(run_zylctl(server->port(), "reconnect").status, 0);
  const auto confirmed = run_zylctl(server->port(), "sweep-stop");
  EXPECT_EQ(confirmed.status, 0) << confirmed.out;
  EXPECT_NE(confirmed.out.find("\"confirmed_rf_off\": true"), std::string::npos) << confirmed.out;
}

// The help shows the poll the server runs with unless told otherwise.
TEST(SimServerHelp, ShowsThePollInForce) {
  FILE* pipe = ::popen((zyl::testing::built_program_shell_command("zyl-sim-server") + " --help 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << out;
  const auto at = out.find("--poll");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find("=2 "), std::string::npos) << line;
}

}  // namespace
}  // namespace zyl::link
