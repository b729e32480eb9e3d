#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/link_test_support.hpp"
#include "sim/fake_clock.hpp"
#include "instrument/errors.hpp"
#include "server/error_kinds.hpp"
#include "server/hardware_server.hpp"
#include "server/scpi_session.hpp"
#include "sim/link/sim_requests.hpp"
#include "sim/link/simulated_unit.hpp"
#include "tests/support/simulated_server.hpp"

namespace zyl::server::scpi {

using namespace zyl::sim;
namespace {

using link::Json;

using link::testing::ipv4;

// The simulated unit behind the real hardware server on a fake clock; SCPI
// sessions run against the server's handler in-process, as the listener
// runs them.
class ScpiSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link::testing::require_loopback_only();
    auto parts = sim::testing::simulated_server_parts(clock);
    unit = parts.unit;
    parts.options.extra_requests = simulator_requests(unit.instrument);
    server = std::make_unique<ZYLHardwareServer>(unit.served, parts.options);
    server->start();
  }
  void TearDown() override { server->stop(); }

  struct Client {
    int session_id;
    std::unique_ptr<ScpiSession> session;
    std::vector<std::string> run(const std::string& line) { return session->execute_line(line); }
    std::string ask(const std::string& line) {
      const auto out = run(line);
      return out.empty() ? std::string("<none>") : out.back();
    }
  };

  Client open(const char* peer) {
    const std::string label = std::string("SCPI ") + peer;
    Client client;
    client.session_id = server->open_local_session(label, ipv4(peer));
    const int id = client.session_id;
    client.session = std::make_unique<ScpiSession>(
        [this, id](const Json& request) { return server->handle_local_request(id, request); }, label,
        "scpi-test-" + std::to_string(id));
    return client;
  }

  // A window's request on a JSON session of its own.
  Json window_command(int session, const std::string& name, Json params) {
    return server->handle_local_request(session, Json{{"type", "command"}, {"id", 1}, {"name", name}, {"params", params}});
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  SimulatedUnit unit;
  std::unique_ptr<ZYLHardwareServer> server;
};

TEST_F(ScpiSessionTest, WritesAreConfirmedByTheUnitAndQueriesAnswerTheConfirmedState) {
  auto scpi = open("127.0.0.2");
  EXPECT_EQ(scpi.run("FREQ 1500.000001 MHz;FREQ?"), std::vector<std::string>{"1500000001"});
  EXPECT_EQ(unit.instrument->snapshot().settings.frequency_hz, 1500000001.0);
  EXPECT_EQ(scpi.run("pow -5.25 dbm;:POW?;FREQ 4221.503051MHZ;FREQ?"), (std::vector<std::string>{"-5.25", "4221503051"}));
  EXPECT_EQ(scpi.ask("SYST:ERR?"), "0,\"No error\"");
  EXPECT_EQ(scpi.ask("*IDN?"), "Oltrana,ZYL-7220,4455,V8.41");

  // A change made in a window is what the next query returns.
  const int window = server->open_local_session("window");
  ASSERT_TRUE(window_command(window, "set_frequency_hz", Json{{"frequency_hz", 2345678901}}).value("ok", false));
  EXPECT_EQ(scpi.ask("FREQ?"), "2345678901");

  // A write the unit silently ignores is never reported as done.
  unit.instrument->ignore_write("FREQ:CW");
  EXPECT_EQ(scpi.run("FREQ 3GHZ;FREQ?"), std::vector<std::string>{"2345678901"});
  EXPECT_EQ(scpi.ask("SYST:ERR?").rfind("-240,\"Hardware error;Frequency readback", 0), 0u);
}

TEST_F(ScpiSessionTest, BadInputQueuesAnErrorAndChangesNothing) {
  auto scpi = open("127.0.0.2");
  scpi.run("FREQ 2GHZ;POW -10");
  struct Case {
    const char* line;
    const char* entry;  // the start of the queued entry
  };
  const Case cases[] = {
      {"FREQ 1.5HZ", "-224,\"Illegal parameter value;the frequency resolution is 1 Hz\""},
      {"FREQ", "-109,"},
      {"FREQ 1GHZ,2GHZ", "-108,"},
      {"FREQ ON", "-224,"},
      {"FREQ 1DBM", "-138,"},
      {"FREQ \"1GHZ\"", "-104,"},
      {"FREQ 1XHZ", "-131,"},
      {"FREQ #210ABCDEFGHIJ", "-168,"},
      {"FRQ 1GHZ", "-113,\"Undefined header;FRQ\""},
      {"POW 1HZ", "-138,"},
      {"OUTP 2", "-224,"},
      {"OUTP MAYBE", "-224,"},
      {"PHAS 359.5", "-222,"},  // 400 is 40 degrees: wrapped by the controller, not refused
      {"ROSC:SOUR SIDEWAYS", "-224,"},
      {"SWE:POIN 1", "-222,"},
      {"SWE:DWEL 1000S", "-222,"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(scpi.run(c.line).empty()) << c.line;
    const std::string entry = scpi.ask("SYST:ERR?");
    EXPECT_EQ(entry.rfind(c.entry, 0), 0u) << c.line << " gave " << entry;
    EXPECT_EQ(scpi.ask("SYST:ERR?"), "0,\"No error\"") << c.line;
  }
  EXPECT_EQ(scpi.run("FREQ?;POW?;OUTP?"), (std::vector<std::string>{"2000000000", "-10", "0"}));
  EXPECT_EQ(unit.instrument->snapshot().settings.frequency_hz, 2e9);
}

// A CW frequency or power beyond the unit's range is the controller's to
// clamp, as on every other road (zylctl, the windows): set to the nearest
// end, and said with -222 in the queue. A phase is taken round the circle.
TEST_F(ScpiSessionTest, OutOfRangeCwValuesAreClampedByTheControllerAndSaidInTheQueue) {
  auto scpi = open("127.0.0.2");
  // What each line leaves the unit at, and the entry it queues.
  struct Clamp {
    const char* line;
    const char* frequency;
    const char* power;
    const char* entry;
  };
  const Clamp cases[] = {
      {"FREQ 50GHZ", "22000000000", "-10",
       "-222,\"Data out of range;frequency 50000000000 Hz is outside 20000000-22000000000 Hz; set to 22000000000 Hz\""},
      {"FREQ 1MHZ", "20000000", "-10", "-222,\"Data out of range;frequency 1000000 Hz is outside"},
      {"FREQ 1E30", "22000000000", "-10", "-222,"},
      {"POW 20", "22000000000", "15", "-222,\"Data out of range;power 20 dBm is outside -45-15 dBm; set to 15 dBm\""},
      {"POW -50 DBM", "22000000000", "-45", "-222,"},
  };
  for (const auto& c : cases) {
    const auto answers = scpi.run(std::string(c.line) + ";:FREQ?;POW?;SYST:ERR?;SYST:ERR?");
    ASSERT_EQ(answers.size(), 4u) << c.line;
    EXPECT_EQ(answers[0], c.frequency) << c.line;
    EXPECT_EQ(answers[1], c.power) << c.line;
    EXPECT_EQ(answers[2].rfind(c.entry, 0), 0u) << c.line << " gave " << answers[2];
    EXPECT_EQ(answers[3], "0,\"No error\"") << c.line << ": one entry";
  }
  EXPECT_EQ(unit.instrument->snapshot().settings.frequency_hz, 22e9);

  // Without phase mode no angle is taken; with it, 400 degrees is 40.
  scpi.run("FREQ 2GHZ;PHAS 400");
  EXPECT_EQ(scpi.ask("SYST:ERR?").rfind("-221,", 0), 0u);
  EXPECT_EQ(scpi.run("PHAS:STAT ON;PHAS 400;PHAS?;SYST:ERR?"), (std::vector<std::string>{"40", "0,\"No error\""}));
}

TEST_F(ScpiSessionTest, RfOnAgainstASafetyRuleIsRefusedWithTheUnitsReason) {
  auto scpi = open("127.0.0.2");
  server->handle_local_request(scpi.session_id, Json{{"type", "sim_set_temperature"}, {"id", 1}, {"temperature_c", 75}});
  EXPECT_TRUE(scpi.run("OUTP ON").empty());
  EXPECT_EQ(scpi.ask("OUTP?"), "0");
  EXPECT_FALSE(unit.instrument->snapshot().settings.rf_on);
  EXPECT_EQ(scpi.ask("SYST:ERR?"),
            "-221,\"Settings conflict;RF cannot be enabled: internal temperature is 75 C (limit 70 C)\"");
  clock->advance(2.0);  // status answers come from a confirmed state at most a second old
  EXPECT_EQ(scpi.ask("STAT:TEMP?"), "75");

  server->handle_local_request(scpi.session_id, Json{{"type", "sim_set_temperature"}, {"id", 2}, {"temperature_c", 40}});
  EXPECT_EQ(scpi.run("OUTP ON;OUTP?;*OPC?"), (std::vector<std::string>{"1", "1"}));
  EXPECT_TRUE(unit.instrument->snapshot().settings.rf_on);
}

TEST_F(ScpiSessionTest, ControlLockRefusesOtherWritersAndNamesTheHolder) {
  auto holder = open("127.0.0.2");
  auto other = open("127.0.0.3");
  auto screen = open("127.0.0.1");  // the unit's own programs
  EXPECT_EQ(holder.ask("SYST:LOCK:REQ?"), "1");
  EXPECT_EQ(server->control_status()["owner_label"], "SCPI 127.0.0.2");
  EXPECT_EQ(other.ask("SYST:LOCK:REQ?"), "0");
  EXPECT_EQ(other.ask("SYST:LOCK:OWN?"), "\"SCPI 127.0.0.2\"");

  EXPECT_TRUE(other.run("FREQ 3GHZ").empty());
  EXPECT_EQ(other.ask("SYST:ERR?"), "-203,\"Command protected;Unit is controlled by SCPI 127.0.0.2\"");
  EXPECT_EQ(other.ask("FREQ?"), "1000000000");  // reads stay open
  EXPECT_EQ(holder.run("FREQ 3GHZ;FREQ?"), std::vector<std::string>{"3000000000"});
  EXPECT_EQ(screen.run("FREQ 4GHZ;FREQ?"), std::vector<std::string>{"4000000000"});

  // Giving it back, or closing the connection, frees the unit.
  holder.run("SYST:LOCK:REL");
  EXPECT_EQ(other.ask("SYST:LOCK:REQ?"), "1");
  server->close_local_session(other.session_id);
  EXPECT_EQ(holder.run("FREQ 5GHZ;FREQ?"), std::vector<std::string>{"5000000000"});
  EXPECT_EQ(holder.ask("SYST:ERR?"), "0,\"No error\"");
}

TEST_F(ScpiSessionTest, ListSweepWithBusTriggers) {
  auto scpi = open("127.0.0.2");
  EXPECT_TRUE(scpi.run("INIT").empty());
  EXPECT_EQ(scpi.ask("SYST:ERR?").rfind("-221,", 0), 0u);  // still CW

  scpi.run("FREQ:MODE LIST;:LIST:FREQ 1GHZ,1.5GHZ,2GHZ;DWEL 10MS;:TRIG:SOUR BUS;MODE POIN");
  EXPECT_EQ(scpi.run("LIST:FREQ?;LIST:FREQ:POIN?;FREQ:MODE?;TRIG:SOUR?"),
            (std::vector<std::string>{"1000000000,1500000000,2000000000", "3", "LIST", "BUS"}));
  scpi.run("INIT");
  EXPECT_EQ(scpi.ask("SYST:ERR?"), "0,\"No error\"");
  EXPECT_EQ(scpi.ask("STAT:SWE?"), "ON");
  EXPECT_EQ(scpi.ask("STAT:SWE:IND?"), "0");
  EXPECT_EQ(scpi.run("*TRG;STAT:SWE:IND?;*TRG;STAT:SWE:IND?;*OPC?"), (std::vector<std::string>{"1", "2", "1"}));
  EXPECT_EQ(scpi.ask("OUTP?"), "1");

  scpi.run("INIT");
  EXPECT_EQ(scpi.ask("SYST:ERR?").rfind("-213,", 0), 0u);
  EXPECT_EQ(scpi.run("ABOR;STAT:SWE?;OUTP?;SYST:ERR?"), (std::vector<std::string>{"OFF", "0", "0,\"No error\""}));

  // Triggers need the bus as their source.
  scpi.run("TRIG:SOUR IMM;*TRG");
  EXPECT_EQ(scpi.ask("SYST:ERR?").rfind("-211,", 0), 0u);
}

TEST_F(ScpiSessionTest, FrequencySweepStepFollowsTheLastOfStepAndPoints) {
  auto scpi = open("127.0.0.2");
  EXPECT_EQ(scpi.run("FREQ:STAR 1GHZ;STOP 2GHZ;STEP 250MHZ;:SWE:POIN?"), std::vector<std::string>{"5"});
  EXPECT_EQ(scpi.run("SWE:POIN 11;:FREQ:STEP?"), std::vector<std::string>{"100000000"});
  // 1 GHz in 3 intervals is no whole number of hertz: the sweep cannot start.
  EXPECT_EQ(scpi.run("SWE:POIN 4;:FREQ:STEP?"), std::vector<std::string>{"9.91E+37"});
  scpi.run("FREQ:MODE SWE;:INIT");
  EXPECT_EQ(scpi.ask("SYST:ERR?").rfind("-221,", 0), 0u);
  EXPECT_EQ(scpi.ask("STAT:SWE?"), "OFF");

  // Seconds without a suffix; long enough that the sweep is still running
  // when the start is confirmed.
  scpi.run("SWE:POIN 3;DWEL 1;:INIT");
  EXPECT_EQ(scpi.ask("SYST:ERR?"), "0,\"No error\"");
  const auto settings = unit.instrument->snapshot().settings;
  EXPECT_EQ(settings.sweep_start_hz, 1e9);
  EXPECT_EQ(settings.sweep_stop_hz, 2e9);
  EXPECT_EQ(settings.sweep_points, 3);
  EXPECT_EQ(settings.sweep_dwell_ms, 1000.0);
  scpi.run("ABOR");
}

TEST_F(ScpiSessionTest, StatusRegistersAndTheBoundedErrorQueue) {
  auto scpi = open("127.0.0.2");
  scpi.run("*ESE 32");
  scpi.run("BOGUS");
  EXPECT_EQ(scpi.ask("*STB?"), "36");  // an error queued, and a command error enabled
  EXPECT_EQ(scpi.ask("*ESR?"), "32");
  EXPECT_EQ(scpi.ask("*ESR?"), "0");
  scpi.run("*OPC");
  EXPECT_EQ(scpi.ask("*ESR?"), "1");
  scpi.run("*CLS");
  EXPECT_EQ(scpi.ask("SYST:ERR:COUN?"), "0");

  for (std::size_t i = 0; i < MAX_QUEUED_ERRORS + 5; ++i) scpi.run("BOGUS");
  EXPECT_EQ(scpi.session->errors().size(), MAX_QUEUED_ERRORS);
  EXPECT_EQ(scpi.session->errors().back(), "-350,\"Queue overflow\"");
  EXPECT_EQ(scpi.ask("SYST:ERR?"), "-113,\"Undefined header;BOGUS\"");
  for (std::size_t i = 1; i < MAX_QUEUED_ERRORS; ++i) scpi.run("SYST:ERR?");
  EXPECT_EQ(scpi.ask("SYST:ERR?"), "0,\"No error\"");
}

TEST_F(ScpiSessionTest, ResetLeavesASafeState) {
  auto scpi = open("127.0.0.2");
  scpi.run("OUTP ON;FREQ:MODE LIST;:LIST:FREQ 1GHZ,2GHZ;:TRIG:SOUR BUS;:INIT");
  ASSERT_EQ(scpi.ask("STAT:SWE?"), "ON");
  scpi.run("*RST");
  EXPECT_EQ(scpi.run("STAT:SWE?;OUTP?;FREQ:MODE?;TRIG:SOUR?;SYST:ERR?"),
            (std::vector<std::string>{"OFF", "0", "CW", "IMM", "0,\"No error\""}));
}

// Each refusal as the server raises it, by type, goes over the wire as its
// kind's word and comes back to the code that kind calls for.
TEST(ScpiRefusals, TheKindOfTheServersErrorChoosesTheCode) {
  struct Case {
    std::exception_ptr error;
    int code;
  };
  const auto raised = [](auto error) { return std::make_exception_ptr(error); };
  using namespace zyl::instrument;
  const Case cases[] = {
      {raised(link::ControlledError("Unit is controlled by Lab PC")), -203},
      {raised(UnsafeStateError("RF cannot be enabled: supply voltage is 4.2 V (safe range 4.45\u20135.45 V)")), -221},
      {raised(UnsafeStateError("Frequency cannot be changed unless sweep is confirmed OFF")), -221},
      {raised(UnsafeStateError("Sweep cannot be started: RF must be confirmed OFF before starting sweep")), -221},
      {raised(UnsafeStateError("Bus trigger is only available in an armed bus trigger mode")), -221},
      {raised(CommandVerificationError("Frequency readback 1e+09 Hz does not match requested value 2e+09 Hz")), -240},
      {raised(CommandTimeoutError("Timed out waiting for response to FREQ:CW?")), -240},
      {raised(NotVerifiedError("A verified device connection is required")), -241},
      {raised(InvalidSweepError("Sweep span must be exactly divisible by the requested step")), -222},
      {raised(InvalidSweepError("List sweep requires at least 2 frequencies")), -222},
      {raised(InvalidSweepError("Dwell must be 5\u201310000 ms")), -222},
      {raised(std::runtime_error("Something else entirely")), -200},
  };
  for (const auto& c : cases) {
    std::string message;
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& error) {
      message = error.what();
    }
    const std::string word(link::wire_word(server::error_kind_of(c.error)));
    const Json reply{{"ok", false}, {"error", message}, {link::ERROR_KIND_MEMBER, word}};
    const Failure failure = refusal_failure(link::reply_error_kind(reply), message);
    EXPECT_EQ(failure.code, c.code) << message;
    EXPECT_EQ(failure.detail, message);
  }
  // A reply of an older server names no kind.
  EXPECT_EQ(refusal_failure(std::nullopt, "Unit is controlled by Lab PC").code, -200);
}

// Every kind has its code, once.
TEST(ScpiRefusals, EachKindHasOneCode) {
  std::set<link::ErrorKind> kinds;
  for (const auto& entry : KIND_CODES) {
    EXPECT_TRUE(kinds.insert(entry.kind).second) << link::wire_word(entry.kind);
    EXPECT_EQ(refusal_code(entry.kind), entry.code);
    EXPECT_STRNE(standard_error_text(entry.code), "Unknown error") << entry.code;
  }
  EXPECT_EQ(kinds.size(), std::size(link::ERROR_KIND_WORDS));
}

TEST(ScpiRefusals, ErrorEntriesArePlainBoundedAscii) {
  EXPECT_EQ(error_entry(-221, "temperature 75 \u00b0C (range 4.45\u20135.45) \"x\" \u00e9\n"),
            "-221,\"Settings conflict;temperature 75 C (range 4.45-5.45) 'x' ??\"");
  const std::string entry = error_entry(-200, std::string(1000, 'a'));
  EXPECT_EQ(entry.size(), 255u);
  EXPECT_EQ(entry.back(), '"');
  EXPECT_EQ(error_entry(0, {}), "0,\"No error\"");
}

}  // namespace
}  // namespace zyl::server::scpi
