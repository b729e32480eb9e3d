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
#include "instrument/limits.hpp"
#include "link/record_json.hpp"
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

  // Program messages and the whole response message each gives, and the
  // start of the error entry it queues (empty: none).
  struct MessageCase {
    const char* message;
    const char* response;
    const char* error;
  };
  static void expect_messages(Client& scpi, std::initializer_list<MessageCase> cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(scpi.session->execute_message(c.message), c.response) << c.message;
      const std::string entry = scpi.ask("SYST:ERR?");
      EXPECT_EQ(entry.rfind(*c.error ? c.error : "0,\"No error\"", 0), 0u) << c.message << " queued " << entry;
      if (*c.error) {
        EXPECT_EQ(scpi.ask("SYST:ERR?"), "0,\"No error\"") << c.message << ": one entry";
      }
    }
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

// IEEE 488.2's response message: one per program message, its units
// joined by ';' and one line feed at the end; nothing without a unit.
TEST(ScpiResponseMessage, JoinsTheUnitsOfOneMessage) {
  struct Case {
    std::vector<std::string> units;
    const char* message;
  };
  const Case cases[] = {
      {{}, ""},
      {{"1"}, "1\n"},
      {{"1000000000", "-10"}, "1000000000;-10\n"},
      {{"0,\"No error\"", "1000000000,2000000000", "1"}, "0,\"No error\";1000000000,2000000000;1\n"},
      {{""}, "\n"},  // an empty list still answers
  };
  for (const auto& c : cases) EXPECT_EQ(response_message(c.units), c.message) << c.message;
}

// Program messages with queries, writes and errors in them, and the whole
// response message each gives. A query that fails contributes no unit
// (its error is queued), the others still answer in the same message; a
// command error ends the message, what came before it has run.
TEST_F(ScpiSessionTest, EachProgramMessageGivesOneResponseMessage) {
  auto scpi = open("127.0.0.2");
  expect_messages(scpi, {
      {"FREQ?;POW?", "1000000000;-10\n", ""},
      // No query, no message: nothing is sent.
      {"FREQ 2GHZ", "", ""},
      {"", "", ""},
      {" ; ;", "", ""},
      {"FREQ 3GHZ;FREQ?;POW -5;POW?;*OPC?", "3000000000;-5;1\n", ""},  // each query sees the writes before it
      {"*OPC?;FREQ?;FREQ 2GHZ;:FREQ?", "1;3000000000;2000000000\n", ""},
      {"FREQ?;FREQ 1.5HZ;POW?", "2000000000;-5\n", "-224,"},  // a failed write between queries
      {"FREQ?;FREQ? BOGUS;POW?", "2000000000;-5\n", "-224,\"Illegal parameter value;BOGUS\""},
      {"FREQ?;OUTP? 1;POW?", "2000000000;-5\n", "-108,"},
      {"FREQ?;BOGUS?;POW?", "2000000000\n", "-113,\"Undefined header;BOGUS?\""},
      {"FREQ 4GHZ;FREQ 1 2", "", "-103,"},  // the message ends at the error, its first command ran
      {"FREQ?", "4000000000\n", ""},
      {"*STB?", "0\n", ""},
      {"FREQ?;*STB?", "4000000000;16\n", ""},  // a unit already waits in the output queue: MAV
      {"SYST:ERR?;SYST:ERR?", "0,\"No error\";0,\"No error\"\n", ""},
  });
}

// The status registers fed by what the unit really is: the simulated unit
// hot, on a low supply, with a cold oven, lost. Temperature and supply are
// what the controller's last full read saw (each RF switch-on reads them);
// the reference is read with every state read.
TEST_F(ScpiSessionTest, QuestionableConditionsFollowTheUnit) {
  auto scpi = open("127.0.0.2");
  const auto temperature = [&](double celsius) {
    server->handle_local_request(scpi.session_id,
                                 Json{{"type", "sim_set_temperature"}, {"id", 1}, {"temperature_c", celsius}});
  };
  EXPECT_EQ(scpi.run("STAT:QUES:COND?;STAT:QUES?"), (std::vector<std::string>{"0", "0"}));

  scpi.run("STAT:QUES:ENAB 16;*SRE 8");
  temperature(75);
  scpi.run("OUTP ON");  // refused: too hot
  EXPECT_EQ(scpi.ask("STAT:QUES:COND?"), "16");
  EXPECT_EQ(scpi.ask("*STB?"), "76") << "QUES summary, the request it enables, the refusal queued";
  scpi.run("*CLS");
  EXPECT_EQ(scpi.ask("*STB?"), "0") << "*CLS clears the event, so the summary";
  temperature(80);
  scpi.run("OUTP ON;*CLS");
  EXPECT_EQ(scpi.ask("STAT:QUES:COND?"), "16");
  EXPECT_EQ(scpi.ask("STAT:QUES?"), "0") << "still hot: no new event";

  temperature(40);
  unit.instrument->set_supply_voltage_v(4.2);
  scpi.run("OUTP ON");  // refused: the supply is low
  EXPECT_EQ(scpi.run("STAT:QUES:COND?;STAT:QUES?;STAT:QUES?"), (std::vector<std::string>{"1", "1", "0"}))
      << "reading the event clears it; the condition stays";

  unit.instrument->set_supply_voltage_v(5.0);
  scpi.run("OUTP ON;OUTP OFF;*CLS");
  unit.instrument->set_oven_warm_up(60.0);
  clock->advance(2.0);  // past the server's one-second cache
  EXPECT_EQ(scpi.run("STAT:QUES:COND?;:STAT:ROSC?"), (std::vector<std::string>{"32", "OVENCOLD"}));
  clock->advance(60.0);
  EXPECT_EQ(scpi.ask("FREQ?"), "1000000000");  // an ordinary query observes the state it reads
  EXPECT_EQ(scpi.run("STAT:QUES:COND?;STAT:QUES?;*STB?"), (std::vector<std::string>{"0", "32", "16"}))
      << "an event outlives its condition until read";

  scpi.run("STAT:PRES");
  EXPECT_EQ(scpi.run("STAT:QUES:ENAB?;STAT:OPER:ENAB?;*SRE?"), (std::vector<std::string>{"0", "0", "8"}))
      << "a preset clears the enables of STATus, not *SRE";

  // The module falls silent: its output state can no longer be vouched
  // for. The status query still answers, and queues nothing.
  server->handle_local_request(scpi.session_id, Json{{"type", "sim_set_unresponsive"}, {"id", 5}, {"unresponsive", true}});
  clock->advance(2.0);
  EXPECT_EQ(scpi.run("STAT:QUES:COND?;SYST:ERR?"), (std::vector<std::string>{"8", "0,\"No error\""}));
}

TEST_F(ScpiSessionTest, OperationConditionsFollowSweepsAndWrites) {
  auto scpi = open("127.0.0.2");
  EXPECT_EQ(scpi.run("STAT:OPER:COND?;STAT:OPER?"), (std::vector<std::string>{"0", "0"}));

  // A write settles while it is sent and confirmed: the event stays, the
  // condition is over by the next command.
  scpi.run("FREQ 2GHZ");
  EXPECT_EQ(scpi.run("STAT:OPER:COND?;STAT:OPER?;STAT:OPER?"), (std::vector<std::string>{"0", "2", "0"}));
  scpi.run("FREQ 1.5HZ;FREQ:STAR 1GHZ;SWE:POIN 5;*CLS");  // refused, or kept by the connection: nothing sent
  EXPECT_EQ(scpi.ask("STAT:OPER?"), "0");

  // Each trigger mode and what it waits for.
  struct Case {
    const char* setup;
    const char* armed;      // condition once INITiate is done
    const char* triggered;  // after one *TRG (or the external pulse)
    bool external;
  };
  const Case cases[] = {
      {"FREQ:MODE LIST;:LIST:DWEL 1 S;:TRIG:SOUR IMM;MODE SWE", "8", "8", false},
      {"FREQ:MODE LIST;:LIST:DWEL 1 S;:TRIG:SOUR BUS;MODE SWE", "40", "8", false},
      {"FREQ:MODE LIST;:LIST:DWEL 10 MS;:TRIG:SOUR BUS;MODE POIN", "40", "40", false},
      {"FREQ:MODE LIST;:LIST:DWEL 10 MS;:TRIG:SOUR BUS;MODE STEP", "40", "40", false},
      {"FREQ:MODE LIST;:LIST:DWEL 1 S;:TRIG:SOUR EXT;MODE SWE", "40", "8", true},
      {"FREQ:MODE LIST;:LIST:DWEL 10 MS;:TRIG:SOUR EXT;MODE STEP", "40", "40", true},
  };
  scpi.run("LIST:FREQ 1GHZ,1.5GHZ,2GHZ,2.5GHZ");
  for (const auto& c : cases) {
    scpi.run(std::string(c.setup) + ";:INIT");
    ASSERT_EQ(scpi.ask("SYST:ERR?"), "0,\"No error\"") << c.setup;
    EXPECT_EQ(scpi.ask("STAT:OPER:COND?"), c.armed) << c.setup;
    if (c.external) {
      server->handle_local_request(scpi.session_id, Json{{"type", "sim_external_trigger"}, {"id", 1}});
      clock->advance(1.5);  // into the second point of a whole run, past the cache
    } else if (std::string(c.setup).find("IMM") == std::string::npos) {
      scpi.run("*TRG");
    }
    EXPECT_EQ(scpi.ask("STAT:OPER:COND?"), c.triggered) << c.setup;
    scpi.run("ABOR");
    EXPECT_EQ(scpi.ask("STAT:OPER:COND?"), "0") << c.setup;
    const int events = std::stoi(scpi.ask("STAT:OPER?"));
    EXPECT_EQ(events & 0x0A, 0x0A) << c.setup << ": settled and swept";
    EXPECT_EQ((events & 0x20) != 0, std::string(c.armed) == "40") << c.setup;
  }

  // The summary in the status byte, and the request it enables.
  scpi.run("STAT:OPER:ENAB 2;*SRE 128;FREQ 3GHZ");
  EXPECT_EQ(scpi.ask("*STB?"), "192");
  EXPECT_EQ(scpi.ask("STAT:OPER?"), "2");
  EXPECT_EQ(scpi.ask("*STB?"), "0");
}

// IEEE 488.2's details: masks take rounded decimal data, bit 6 of *SRE is
// never enabled, an overflow of the queue is a device-dependent error; and
// the limits of numeric settings asked.
TEST_F(ScpiSessionTest, CommonCommandDetailsAndLimitsAsked) {
  auto scpi = open("127.0.0.2");
  expect_messages(scpi, {
      {"*SRE 255;*SRE?", "191\n", ""},
      {"*SRE 64;*SRE?", "0\n", ""},
      {"*ESE 35.6;*ESE?", "36\n", ""},
      {"*ESE 35.4;*ESE?", "35\n", ""},
      {"*ESE 3.65E1;*ESE?", "37\n", ""},
      {"*ESE 255.5;*ESE?", "37\n", "-222,\"Data out of range;a mask is 0-255\""},
      {"*ESE -1;*ESE?", "37\n", "-222,"},
      {"*SRE ON;*SRE?", "0\n", "-104,"},
      {"*SRE 4 HZ;*SRE?", "0\n", "-138,"},
      {"STAT:OPER:ENAB 32767.4;ENAB?", "32767\n", ""},
      {"STAT:QUES:ENAB 32768;ENAB?", "0\n", "-222,\"Data out of range;a mask is 0-32767\""},
      {"*OPT?", "0\n", ""},
      {"*TST?", "0\n", ""},
      // MIN, MAX and DEF asked: the same limits a set of them takes, the
      // unit's own where it reports them.
      {"FREQ? MIN;FREQ? MAX;FREQ? DEF", "20000000;22000000000;1000000000\n", ""},
      {"FREQ:CW? MAXIMUM;FREQ:FIX? minimum", "22000000000;20000000\n", ""},
      {"POW? MIN;POW? MAX;POW? DEF", "-45;15;-10\n", ""},
      {"PHAS? MIN;PHAS? MAX", "0;359\n", ""},
      {"FREQ:STAR? DEF;STOP? DEF;STOP? MAX", "1000000000;2000000000;22000000000\n", ""},
      {"SWE:DWEL? MIN;DWEL? MAX;:LIST:DWEL? DEF", "0.005;10;0.01\n", ""},
      {"SWE:POIN? MIN;POIN? MAX;POIN? DEF", "2;100000;11\n", ""},
      // What a set of the word does matches what its query says.
      {"FREQ MAX;FREQ?;FREQ? MAX;SWE:POIN MAX;SWE:POIN?", "22000000000;22000000000;100000\n", ""},
      {"FREQ? BOGUS", "", "-224,"},
      {"FREQ? 5", "", "-104,"},
      {"FREQ? MAX,MIN", "", "-108,"},
      {"*IDN? MAX", "", "-108,"},
      {"STAT:OPER? MAX", "", "-108,"},
      {"FREQ:STEP? MAX", "", "-108,"},  // no limits to ask
      {"LIST:FREQ? MAX", "", "-108,"},
  });

  scpi.run("*CLS");
  for (std::size_t i = 0; i <= MAX_QUEUED_ERRORS; ++i) scpi.run("BOGUS");
  EXPECT_EQ(scpi.ask("*ESR?"), "40") << "command errors, and the overflow's device-dependent bit";
}

// A server that answers from a given unit: its model's capabilities and a
// state, or no verified module.
struct FakeUnitServer {
  instrument::DeviceCapabilities caps;
  std::optional<instrument::DeviceState> state;
  int state_reads = 0;
  Json operator()(const Json& request) {
    const std::string type = request.value("type", "");
    Json reply{{"type", "reply"}, {"id", request.value("id", Json())}, {"ok", true}};
    if (type == "get_connection_info") {
      reply["capabilities"] = link::to_json(caps);
    } else if (type == "get_state") {
      ++state_reads;
      if (!state) {
        return Json{{"type", "reply"}, {"ok", false}, {"error", "A verified device connection is required"},
                    {link::ERROR_KIND_MEMBER, "not_verified"}};
      }
      reply["state"] = link::to_json(*state);
    }
    return reply;
  }
};

TEST(ScpiSessionLimits, TheFrequencyLimitsAreTheModels) {
  for (const auto& [model, maximum] : {std::pair{"ZYL-7220", "22000000000"}, std::pair{"ZYL-7420", "42000000000"}}) {
    auto fake = std::make_shared<FakeUnitServer>();
    fake->caps.model = model;
    const auto range = instrument::limits::frequency_hz_for_model(model);
    ASSERT_TRUE(range) << model;
    fake->caps.minimum_frequency_hz = static_cast<std::int64_t>(range->minimum);
    fake->caps.maximum_frequency_hz = static_cast<std::int64_t>(range->maximum);
    ScpiSession session([fake](const Json& request) { return (*fake)(request); }, "SCPI test", "scpi-test");
    EXPECT_EQ(session.execute_message("FREQ? MAX;FREQ? MIN"),
              std::string(maximum) + ";" + std::to_string(fake->caps.minimum_frequency_hz) + "\n")
        << model;
  }
}

// Conditions from a state the server hands out, without any serial
// traffic of their own: one cached state read per status query.
TEST(ScpiSessionStatus, ConditionsComeFromTheServersState) {
  auto fake = std::make_shared<FakeUnitServer>();
  fake->caps.model = "ZYL-7420";
  fake->caps.temperature_limit_c = 65.0;
  fake->state.emplace();
  fake->state->rf_state = instrument::RFState::ON;
  fake->state->temperature_c = 66.0;
  fake->state->reference_status = "EXTLOCK";
  ScpiSession session([fake](const Json& request) { return (*fake)(request); }, "SCPI test", "scpi-test");
  EXPECT_EQ(session.execute_message("STAT:QUES:COND?"), "16\n") << "the model's temperature limit";
  EXPECT_EQ(fake->state_reads, 1);
  EXPECT_EQ(session.execute_message("STAT:QUES:ENAB 255;*SRE 8;*STB?"), "72\n");
  EXPECT_EQ(session.status_byte(true), 72 | 16) << "a VXI-11 read of the status byte, a response waiting";

  fake->state.reset();  // the module lost: the output is not vouched for
  EXPECT_EQ(session.execute_message("STAT:QUES:COND?;STAT:OPER:COND?;SYST:ERR:COUN?"), "8;0;0\n");
  EXPECT_EQ(session.execute_message("STAT:QUES?"), "24\n");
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
