/*
 * Checks zylctl's general commands from both ends: what the program prints and returns, and what
 * the simulated unit or the server holds afterwards. Most tests share a fixture that runs the
 * server in the test itself, so they can look straight into the unit; the last starts
 * zyl-sim-server as its own process and sees it through zylctl alone. Commands within a test build
 * on each other, since each is a new run of the program and the state stays with the server and
 * unit.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "instrument/zyl7000_controller.hpp"
#include "link_test_support.hpp"
#include "tests/support/server_fixture.hpp"
#include "tests/support/server_process.hpp"

namespace zyl::link {
namespace {

using testing::ProgramRun;

// Runs the zylctl program against the fixture's server; standard error is
// folded into the output.
class ZylctlTest : public testing::ServerFixture {
 protected:
  ProgramRun zylctl(const std::string& arguments) { return testing::run_zylctl(server->port(), arguments); }
};

TEST_F(ZylctlTest, DrivesTheUnitAndPrintsJson) {
  struct Case {
    const char* arguments;
    // Null where the output is not compared; the name set that way is checked through device-info
    // at the end.
    const char* expected_output;  // one JSON line
  };
  // The cases run in this order against one unit: "rf off" comes after "rf on", which is why the
  // snapshot below expects the output off.
  const Case cases[] = {
      {"set-frequency 2.5e9", R"({"frequency_hz": 2500000000.0})"},
      {"set-power -12.5", R"({"power_dbm": -12.5})"},
      {"rf on", R"({"rf_state": "on"})"},
      {"rf off", R"({"rf_state": "off"})"},
      {"set-name 'Bench 4'", nullptr},
  };
  for (const auto& c : cases) {
    const ProgramRun run = zylctl(c.arguments);
    EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.out;
    if (c.expected_output) {
      EXPECT_EQ(run.out, std::string(c.expected_output) + "\n") << c.arguments;
    }
  }
  const auto settings = unit.instrument->snapshot().settings;
  EXPECT_EQ(settings.frequency_hz, 2.5e9);
  EXPECT_EQ(settings.power_dbm, -12.5);
  EXPECT_FALSE(settings.rf_on);
  const Json state = parse_message(zylctl("state").out);
  EXPECT_EQ(state["frequency_hz"], 2.5e9);
  EXPECT_EQ(parse_message(zylctl("device-info").out)["device"]["unit_name"], "Bench 4");
}

TEST_F(ZylctlTest, RunsASweepFromConfigurationToStop) {
  EXPECT_EQ(zylctl("sweep-configure 1e9 2e9 10e6 20").status, 0);
  const Json started = parse_message(zylctl("sweep-start").out);
  EXPECT_EQ(started["sweep_state"], "on");
  EXPECT_EQ(started["kind"], "frequency");
  EXPECT_TRUE(unit.instrument->sweep_running());
  const Json stopped = parse_message(zylctl("sweep-stop").out);
  EXPECT_EQ(stopped["confirmed_sweep_off"], true);
  EXPECT_FALSE(unit.instrument->sweep_running());

  // The dwell in milliseconds comes first, then the frequencies. The bus trigger is chosen here so
  // that the bus-trigger command below has a sweep waiting for it.
  EXPECT_EQ(zylctl("sweep-list 50 1e9 1.5e9 2e9 --trigger 'Bus Trigger'").status, 0);
  EXPECT_EQ(parse_message(zylctl("sweep-start").out)["kind"], "list");
  EXPECT_EQ(zylctl("bus-trigger").status, 0);
  EXPECT_EQ(zylctl("sweep-stop").status, 0);
}

TEST_F(ZylctlTest, SharedStateRoundTrip) {
  const Json updated = parse_message(zylctl(R"(shared-update '{"cw": {"power_step_db": 0.5}}')").out);
  EXPECT_EQ(updated["shared_gui_state"]["cw"]["power_step_db"], 0.5);
  EXPECT_EQ(server->shared_gui_state()["cw"]["power_step_db"], 0.5);
  const Json shown = parse_message(zylctl("shared-state").out);
  EXPECT_EQ(shown["shared_gui_state"]["cw"]["power_step_db"], 0.5);
  // At least, not equal: the revision may move on between the two commands, but it must not go
  // back.
  EXPECT_GE(shown["shared_gui_revision"].get<int>(), updated["shared_gui_revision"].get<int>());
}

// zylctl takes hertz, not MHz: a value written as decimal text reaches the
// unit as written, and nothing rounds it on the way, so a fraction of a
// hertz is refused by the unit's readback.
TEST_F(ZylctlTest, HertzGivenAsDecimalTextReachTheUnitAsWritten) {
  struct Case {
    const char* arguments;
    const char* sent;  // the frequency line the unit received
    int status;
    const char* output;
  };
  // The first two cases write the same frequency in two ways, and scaling by e6 must not cost a
  // hertz. The third is sent with its fraction, and the unit's readback then differs from it by
  // less than the message's six digits show.
  for (const auto& c : std::initializer_list<Case>{
           {"set-frequency 4221503051", "FREQ:CW 4221503051Hz", 0, R"({"frequency_hz": 4221503051.0})"},
           {"set-frequency 4221.503051e6", "FREQ:CW 4221503051Hz", 0, R"({"frequency_hz": 4221503051.0})"},
           {"set-frequency 4995313162.036201", "FREQ:CW 4995313162.036200523376Hz", 1,
            "Frequency readback 4.99531e+09 Hz does not match requested value 4.99531e+09 Hz"},
       }) {
    // The first two cases expect the same line, so without this the second would pass on what the
    // first one sent.
    unit.instrument->clear_commands();
    const ProgramRun run = zylctl(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.out;
    EXPECT_EQ(run.out, std::string(c.output) + "\n") << c.arguments;
    EXPECT_TRUE(unit.instrument->ever_received(c.sent)) << c.arguments;
  }
  EXPECT_EQ(instrument::format_hz(4995313162.036201), "4995313162.036200523376") << "the double nearest the text";
  // In C's hexadecimal notation this is 2 to the 32nd, 4294967296, which would be a plausible
  // frequency; only decimal text is accepted.
  const ProgramRun not_a_number = zylctl("set-frequency 0x1p32");
  EXPECT_NE(not_a_number.status, 0);
  EXPECT_NE(not_a_number.out.find("not a number: 0x1p32"), std::string::npos) << not_a_number.out;
}

TEST_F(ZylctlTest, FailuresGoToStandardErrorWithANonZeroStatus) {
  const ProgramRun rejected = zylctl("set-phase 45");  // phase mode is off
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.out, "Phase angle cannot be changed unless phase mode is confirmed ON\n");
  EXPECT_NE(zylctl("shared-update 'not json'").status, 0);
  EXPECT_NE(zylctl("reference sideways").status, 0);
  // Built by hand because run_zylctl takes only a port, and this needs another host. Standard
  // error is joined to the pipe, as popen reads standard output alone.
  const std::string refused = zyl::testing::built_program_shell_command("zylctl") + " --host 192.0.2.1 state 2>&1";
  FILE* pipe = ::popen(refused.c_str(), "r");
  char buffer[512] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // pclose gives a wait status, not the exit code, hence WEXITSTATUS below.
  const int status = ::pclose(pipe);
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("ZYL_LOOPBACK_ONLY=1"), std::string::npos) << out;
}

// A mistyped command is named with the commands there are; the note on
// how fresh `state` is stands on the pages it is about and no other.
TEST_F(ZylctlTest, AnUnknownCommandIsNamedAndTheHelpPagesSayOnlyWhatIsTheirs) {
  const ProgramRun unknown = zylctl("frobnicate");
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.out.find("unknown command 'frobnicate'"), std::string::npos) << unknown.out;
  for (const char* known : {"state", "sweep-file", "sim", "update-firmware"}) {
    // The search starts at "Commands:", so a name in the error text before it does not count. If
    // that heading is absent, the inner find gives npos and the outer one finds nothing, which
    // fails the check.
    EXPECT_NE(unknown.out.find(std::string(" ") + known, unknown.out.find("Commands:")), std::string::npos)
        << known << ": " << unknown.out;
  }
  const std::string footer = "`state --fresh` reads the unit now";
  struct Case {
    const char* arguments;
    bool footer;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"--help", true}, {"state --help", true}, {"watch --help", true}, {"rf --help", false},
           {"sweep-file save --help", false}}) {
    const ProgramRun help = zylctl(c.arguments);
    EXPECT_EQ(help.status, 0) << c.arguments;
    // Compares presence with the expected flag, so a footer on a page that should not have it
    // fails just as a missing one does.
    EXPECT_EQ(help.out.find(footer) != std::string::npos, c.footer) << c.arguments << ": " << help.out;
  }
}

// The names zyl-sim-server is given are the simulated module's own: the
// unit answers with them, so every client shows them.
TEST(ZylSimServerOptions, TheUnitNameAndSerialNumberAreTheSimulatedModules) {
  testing::require_loopback_only();
  zyl::testing::ServerProcess server({"--unit-name", "Demo unit 9", "--serial-number", "DEMO-1009"});
  ASSERT_GT(server.port(), 0) << "zyl-sim-server did not start";
  const ProgramRun run = testing::run_zylctl(server.port(), "device-info");
  ASSERT_EQ(run.status, 0) << run.out;
  const Json info = parse_message(run.out);
  // The empty default turns an absent field into a failed comparison that prints the output, not
  // an exception.
  EXPECT_EQ(info.value("/device/unit_name"_json_pointer, ""), "Demo unit 9") << run.out;
  EXPECT_EQ(info.value("/identity/serial_number"_json_pointer, ""), "DEMO-1009") << run.out;
}

}  // namespace
}  // namespace zyl::link
