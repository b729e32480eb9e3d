/*
 * Drives a simulated signal generator with text command lines and checks its replies, its settings
 * and its record of commands. Time comes from a fake clock that the tests advance by hand, so
 * sweeps, oven warm-up and reference locking are checked at exact moments without real waiting.
 * Accepted writes answer nothing, queries answer one line and refused lines answer [BADCOMMAND],
 * so most tests write, then query to see the effect. State builds up in the unit within a test,
 * which makes the order of the lines matter.
 */
#include "sim/instrument/simulated_instrument.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sim/fake_clock.hpp"

namespace zyl::sim {
namespace {

// GoogleTest builds a new fixture for each test, so no settings carry over between tests. Some
// tests replace `unit` with another one on the same clock; the helpers follow because they use the
// member each time.
struct InstrumentFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SimulatedInstrument> unit = std::make_shared<SimulatedInstrument>(clock);

  // One command line at the application's speed; the unit's whole reply.
  std::string send(const std::string& line, int baud = 115200) {
    unit->receive(line + "\n", baud);
    // The reply is ready as soon as receive() returns, and taking it empties the output, so one
    // command's answer cannot be mistaken for the next one's.
    return unit->take_output();
  }
  std::string ask(const std::string& query) {
    std::string reply = send(query);
    // Removes just the one closing line feed. The empty check guards back() when the unit stays
    // silent, and silence then shows up as an empty string.
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
  }
  void send_all(std::initializer_list<const char*> lines) {
    // An empty reply means the line was accepted; a refusal would show here as "[BADCOMMAND]\n"
    // and name the line that caused it.
    for (const char* line : lines) EXPECT_EQ(send(line), "") << line;
  }
};

TEST_F(InstrumentFixture, FreshUnitAnswersInTheFormatsTheControllerParses) {
  struct Case { const char* query; const char* answer; };
  for (auto [query, expected] : std::initializer_list<Case>{
           {"*IDN?", "Oltrana,ZYL-7220,4455,V8.41"}, {"*REV?", "Rev 6"}, {"*DATE?", "260624"},
           {"FREQ:MIN?", "20000000HZ"}, {"FREQ:MAX?", "22000000000HZ"}, {"POWER:MIN?", "-45"},
           {"POWER:MAX?", "15"}, {"FREQ:CW?", "1000000000HZ"}, {"POWER?", "-10.00dBm"},
           {"OUTP:STAT?", "OFF"}, {"PHASE:MODE?", "OFF"}, {"PHASE?", "0"}, {"*TEMPC?", "40"},
           {"*SYSVOLTS?", "5.02"}, {"SYSREF?", "AUTO"}, {"SYSREF STATUS?", "INTLOCK"},
           {"SYSREF COLD?", "0"}, {"SWE:MODE?", "OFF"}, {"SWE:POINTS?", "101"},
           {"SWE:DWELL?", "100"}, {"INIT:CONT?", "0"}, {"LIST:DIR?", "UP"}, {"TRIG?", "OFF"},
           {"INIT:STEPMODE?", "0"}, {"SWE:ENDRFO?", "OFF"}, {"SWE:INDEX?", "0"},
           {"LIST:SIZE?", "0"}, {"NOT:A:COMMAND?", "[BADCOMMAND]"}}) {
    EXPECT_EQ(ask(query), expected) << query;
  }
  // Sent with send() because ask() strips the line feed that this check is about.
  EXPECT_EQ(send("*IDN?"), "Oltrana,ZYL-7220,4455,V8.41\n") << "one line, ended by a line feed";
}

TEST_F(InstrumentFixture, WritesTakeEffectAndReadBack) {
  struct Case { const char* write; const char* query; const char* answer; };
  // The rows run in order on one unit, so each value stays in force until a later row changes it.
  // Rounding goes to the nearest hertz: 1000000000.4 reads back as 1000000000 and 1500000000.7 as
  // 1500000001, while 4221.503051MHz is first scaled to 4221503051 Hz.
  for (auto [write, query, expected] : std::initializer_list<Case>{
           {"FREQ:CW 2500000000Hz", "FREQ:CW?", "2500000000HZ"},
           // Frequencies are kept at whole hertz and answered in the unit's
           // own format, whatever text was sent.
           {"FREQ:CW 4221503050.999999523163Hz", "FREQ:CW?", "4221503051HZ"},
           {"FREQ:CW 1000000000.4Hz", "FREQ:CW?", "1000000000HZ"},
           {"FREQ:CW 4221.503051MHz", "FREQ:CW?", "4221503051HZ"},
           {"FREQ:CW 2.5e9Hz", "FREQ:CW?", "2500000000HZ"},
           {"FREQ:CW 22000000000Hz", "FREQ:CW?", "22000000000HZ"},
           {"POWER +5dBm", "POWER?", "5.00dBm"},
           {"POWER -10.25dBm", "POWER?", "-10.25dBm"},
           {"POWER -44.699999999999996dBm", "POWER?", "-44.70dBm"},
           {"PHASE:MODE ON", "PHASE:MODE?", "ON"},
           {"PHASE 12.5", "PHASE?", "12.5"},
           {"OUTP:STAT ON", "OUTP:STAT?", "ON"},
           {"OUTP:STAT OFF", "OUTP:STAT?", "OFF"},
           {"SYSREF FREE", "SYSREF?", "FREE"},
           {"SWE:MODE LIST", "SWE:MODE?", "LIST"},
           {"FREQ:START 1500000000Hz", "FREQ:START?", "1500000000HZ"},
           {"FREQ:STOP 2500000000Hz", "FREQ:STOP?", "2500000000HZ"},
           {"FREQ:START 1500000000.7Hz", "FREQ:START?", "1500000001HZ"},
           {"SWE:POINTS 11", "SWE:POINTS?", "11"},
           {"SWE:DWELL 7.5", "SWE:DWELL?", "7.5"},
           {"LIST:DIR DOWN", "LIST:DIR?", "DOWN"},
           {"INIT:CONT 1", "INIT:CONT?", "1"},
           {"TRIG:SWEEP", "TRIG?", "SWEEP"},
           {"INIT:STEPMODE 2", "INIT:STEPMODE?", "2"},
           {"SWE:ENDRFO ON", "SWE:ENDRFO?", "ON"},
           {"*UNITNAME Bench  A", "*UNITNAME?", "Bench  A"},
           {"SPURMODE 3", "SPURMODE?", "3"},
           {"*BUZZER OFF", "*BUZZER?", "OFF"}}) {
    EXPECT_EQ(send(write), "") << write;
    EXPECT_EQ(ask(query), expected) << write;
  }
  // LIST:CLEAR comes first so that the comparison below sees just these two entries. The second
  // lies halfway between two whole values, 20000000.5, and must round up to 20000001.
  send_all({"LIST:CLEAR", "LIST:ADD 4221503050.999999523163HZ", "LIST:ADD 20000000.5HZ"});
  EXPECT_EQ(unit->settings().list_hz, (std::vector<double>{4221503051.0, 20000001.0}))
      << "list entries are kept at whole hertz too";
}

TEST_F(InstrumentFixture, RejectsMalformedOrOutOfRangeWritesWithoutEffect) {
  // The rows cover values beyond either limit, text that is no number, a wrong unit, fractions
  // where whole numbers are needed, unknown words and an argument where none belongs. "nan"
  // deserves its own row: it can parse as a number, yet every ordering comparison with it is
  // false, so a plain "below minimum or above maximum" test would let it through. PHASE 360 shows
  // that the upper end of the range is excluded.
  for (const char* write :
       {"FREQ:CW 30000000000Hz", "FREQ:CW 10000000Hz", "FREQ:CW abcHz", "FREQ:CW 1e9dBm",
        "POWER +20dBm", "POWER nan", "PHASE 360", "PHASE -1", "OUTP:STAT MAYBE", "SYSREF 100",
        "SWE:MODE RUN", "SWE:POINTS 1", "SWE:POINTS 2.5", "INIT:STEPMODE 3", "SPURMODE 4",
        "TRIG:SWEEP NOW", "FROB 1"}) {
    EXPECT_EQ(send(write), "[BADCOMMAND]\n") << write;
  }
  // These are the values of a fresh unit, so a refused line must leave the old setting alone, not
  // clamp it to the nearest limit.
  EXPECT_EQ(ask("FREQ:CW?"), "1000000000HZ");
  EXPECT_EQ(ask("POWER?"), "-10.00dBm");
  EXPECT_EQ(ask("OUTP:STAT?"), "OFF");
  EXPECT_EQ(ask("SYSREF?"), "AUTO");
}

TEST_F(InstrumentFixture, TakesLowerCaseCarriageReturnsAndSplitWrites) {
  // Half a command produces nothing and is kept until the rest arrives. The second call completes
  // it, and its "\r\n" must count as one ending or as a harmless empty line, since an extra
  // [BADCOMMAND] would show in the output. The query is ended by a carriage return alone.
  unit->receive("freq:cw 2", 115200);
  unit->receive("000000000hz\r\nfreq:cw?\r", 115200);
  EXPECT_EQ(unit->take_output(), "2000000000HZ\n");
  unit->receive("*IDN?\n", 9600);  // at the wrong speed the unit hears only noise
  EXPECT_EQ(unit->take_output(), "");
}

TEST_F(InstrumentFixture, IdentityAndOptionalFeaturesAreConfigurable) {
  auto identity = SimulatedIdentity::zyl7420();
  identity.calibration_date.reset();
  // With the calibration date reset and all four feature flags false, the lines below must be
  // refused like unknown commands, writes as well as queries.
  unit = std::make_shared<SimulatedInstrument>(clock, identity,
                                               SimulatedFeatures{false, false, false, false});
  EXPECT_EQ(ask("*IDN?"), "Oltrana,ZYL-7420,7781,V8.41");
  EXPECT_EQ(ask("*REV?"), "Rev 8");
  EXPECT_EQ(ask("FREQ:MAX?"), "42000000000HZ");
  for (const char* line : {"*DATE?", "*UNITNAME?", "*UNITNAME X", "SPURMODE?", "SPURMODE 1",
                           "*BUZZER?", "*BUZZER ON", "*SAVESTATE"}) {
    EXPECT_EQ(ask(line), "[BADCOMMAND]") << line;
  }
  identity.maker = "Someone Else";
  // Changes the identity of the running unit; the next *IDN? already uses it, with no new unit
  // needed.
  unit->set_identity(identity);
  EXPECT_EQ(ask("*IDN?"), "Someone Else,ZYL-7420,7781,V8.41");
}

TEST_F(InstrumentFixture, ReferenceStatusFollowsModeInputsAndOven) {
  using E = ExternalReference;
  struct Case { E inputs; const char* mode; const char* status; };
  // AUTO follows whatever is connected and reports CONFLICT for both inputs. INT ignores the
  // inputs, EXT accepts the 10 MHz input but not 100 MHz, and OFF the reverse; a mode without its
  // input reports MISSING.
  for (auto [inputs, mode, status] : std::initializer_list<Case>{
           {E::NONE, "AUTO", "INTLOCK"}, {E::TEN_MHZ, "AUTO", "EXTLOCK"},
           {E::HUNDRED_MHZ, "AUTO", "DIRECT100"}, {E::BOTH, "AUTO", "CONFLICT"},
           {E::NONE, "INT", "INTLOCK"}, {E::BOTH, "INT", "INTLOCK"},
           {E::TEN_MHZ, "EXT", "EXTLOCK"}, {E::HUNDRED_MHZ, "EXT", "MISSING"},
           {E::HUNDRED_MHZ, "OFF", "DIRECT100"}, {E::TEN_MHZ, "OFF", "MISSING"},
           {E::NONE, "FREE", "FREE"}}) {
    unit->set_external_reference(inputs);
    send(std::string("SYSREF ") + mode);
    EXPECT_EQ(ask("SYSREF STATUS?"), status) << to_text(inputs) << " " << mode;
  }

  // The last row left the unit in FREE, so it goes back to AUTO with no input, where a warm oven
  // gives INTLOCK.
  send("SYSREF AUTO");
  unit->set_external_reference(E::NONE);
  // The warm-up runs on the fake clock from this call. While the oven is cold, OVENCOLD takes the
  // place of INTLOCK, and once the full 60 s have passed the unit counts as warm.
  unit->set_oven_warm_up(60.0);
  EXPECT_EQ(ask("SYSREF COLD?"), "1");
  EXPECT_EQ(ask("SYSREF STATUS?"), "OVENCOLD");
  clock->advance(60.0);
  EXPECT_EQ(ask("SYSREF COLD?"), "0");
  EXPECT_EQ(ask("SYSREF STATUS?"), "INTLOCK");
}

TEST_F(InstrumentFixture, AReferenceTakesItsLockTimeAfterAChange) {
  unit->set_reference_lock_time(0.3);
  unit->set_external_reference(ExternalReference::TEN_MHZ);
  // Lets any lock time started by connecting the input run out, so the UNLOCKED below can come
  // only from the change to EXT.
  clock->advance(1.0);
  send("SYSREF EXT");
  EXPECT_EQ(ask("SYSREF STATUS?"), "UNLOCKED");
  clock->advance(0.2);
  EXPECT_EQ(ask("SYSREF STATUS?"), "UNLOCKED");
  // 0.2 s and 0.1 s add up to the lock time of 0.3 s, so reaching it is enough; it need not be
  // exceeded.
  clock->advance(0.1);
  EXPECT_EQ(ask("SYSREF STATUS?"), "EXTLOCK");
}

TEST_F(InstrumentFixture, ASingleScanRunsOnTheClockAndEndsWithSweepAndRfOff) {
  send_all({"SWE:MODE SCAN", "FREQ:START 1000000000Hz", "FREQ:STOP 2000000000Hz",
            "SWE:POINTS 11", "SWE:ENDRFO OFF", "SWE:DWELL 10", "INIT:CONT 0", "TRIG:OFF",
            "INIT:STEPMODE 0", "OUTP:STAT ON", "INIT:IMM"});
  EXPECT_TRUE(unit->sweep_running());
  // 35 ms at 10 ms a point means three whole steps are done, so the index, counted from 0, is 3.
  clock->advance(0.035);
  EXPECT_EQ(ask("SWE:INDEX?"), "3");
  EXPECT_EQ(ask("SWE:MODE?"), "SCAN");
  clock->advance(0.080);  // 11 points of 10 ms: the run is over
  EXPECT_EQ(ask("SWE:MODE?"), "OFF");
  EXPECT_EQ(ask("OUTP:STAT?"), "OFF");
  // 115 ms have passed and the run took 110 ms. The index stays at the last of the 11 points, 10,
  // instead of going back to 0.
  EXPECT_EQ(ask("SWE:INDEX?"), "10");
}

TEST_F(InstrumentFixture, AContinuousScanWrapsAndKeepsRfWhenAskedTo) {
  send_all({"SWE:MODE SCAN", "SWE:POINTS 4", "SWE:DWELL 10", "INIT:CONT 1", "SWE:ENDRFO ON",
            "OUTP:STAT ON", "INIT:IMM"});
  // 65 ms at 10 ms a point gives 6 whole steps, and 6 modulo 4 is 2.
  clock->advance(0.065);
  EXPECT_EQ(ask("SWE:INDEX?"), "2");  // 6 steps into a 4-point loop
  EXPECT_EQ(ask("SWE:MODE?"), "SCAN");
  // Stopping a continuous scan by hand must leave the output on here, as SWE:ENDRFO ON asks;
  // SWE:RESET is what the index check below looks for.
  send_all({"SWE:MODE OFF", "ABORT", "SWE:RESET"});
  EXPECT_FALSE(unit->sweep_running());
  EXPECT_EQ(ask("SWE:INDEX?"), "0");
  EXPECT_EQ(ask("OUTP:STAT?"), "ON");
}

TEST_F(InstrumentFixture, BusTriggersStepAnArmedListCountingThePointsDone) {
  send_all({"LIST:CLEAR", "SWE:MODE LIST", "LIST:ADD 1000000000HZ", "LIST:ADD 1500000000HZ",
            "LIST:ADD 2000000000HZ", "INIT:CONT 0", "TRIG:OFF", "INIT:STEPMODE 1"});
  EXPECT_EQ(ask("LIST:SIZE?"), "3");
  EXPECT_FALSE(unit->sweep_running()) << "configured, waiting for its trigger";
  // In step mode 1 each INIT:IMM moves on by one point without the clock advancing. The index
  // reads 1 after the first trigger and 3 after the third, although the list has just three
  // entries, so it is a count here and not a position from 0.
  for (const char* expected : {"1", "2", "3"}) {
    send_all({"OUTP:STAT ON", "INIT:IMM"});
    EXPECT_EQ(ask("SWE:INDEX?"), expected);
    EXPECT_EQ(ask("SWE:MODE?"), "LIST");
  }
  // Past the last point the index drops to 0 and the unit stays armed.
  send("INIT:IMM");
  EXPECT_EQ(ask("SWE:INDEX?"), "0");
  EXPECT_EQ(ask("SWE:MODE?"), "LIST");
}

TEST_F(InstrumentFixture, AnExternallyTriggeredSweepWaitsForThePulse) {
  // With TRIG:SWEEP set, INIT:IMM does not start the run, and the output stays off until the pulse
  // arrives.
  send_all({"SWE:MODE SCAN", "SWE:POINTS 5", "SWE:DWELL 10", "TRIG:SWEEP", "INIT:STEPMODE 0",
            "INIT:IMM"});
  EXPECT_FALSE(unit->sweep_running());
  EXPECT_EQ(ask("OUTP:STAT?"), "OFF") << "armed only";
  unit->external_trigger();
  EXPECT_TRUE(unit->sweep_running());
  EXPECT_EQ(ask("OUTP:STAT?"), "ON") << "the trigger switches the output on";
  // 5 points of 10 ms last 50 ms, so 55 ms is past the end of the run.
  clock->advance(0.055);
  EXPECT_EQ(ask("SWE:MODE?"), "OFF");
  EXPECT_EQ(ask("OUTP:STAT?"), "OFF") << "and the end of the run off again";
}

TEST_F(InstrumentFixture, OnlyAnArmedExternalSweepTakesThePulseAndSwitchesRfOn) {
  struct Case {
    const char* what;
    std::vector<const char*> setup;
    // Also decides the expected output state: a pulse that starts a sweep switches RF on, and one
    // that is ignored leaves it off.
    bool sweeps;
    const char* index;  // after one pulse
  };
  // The step modes 1 and 2 count the pulse as a point done and read 1. The timed list reads 0,
  // because it has just started and the clock has not moved. The last three rows each lack one
  // condition: the external trigger, a sweep mode or a list entry.
  const std::vector<Case> cases = {
      {"single steps", {"SWE:MODE SCAN", "SWE:POINTS 3", "TRIG:SWEEP", "INIT:STEPMODE 1"}, true, "1"},
      {"infinite dwell", {"SWE:MODE SCAN", "SWE:POINTS 3", "TRIG:SWEEP", "INIT:STEPMODE 2"}, true, "1"},
      {"a list", {"LIST:CLEAR", "SWE:MODE LIST", "LIST:ADD 1000000000HZ", "TRIG:SWEEP", "INIT:STEPMODE 0"}, true, "0"},
      {"internal trigger", {"SWE:MODE SCAN", "SWE:POINTS 3", "TRIG:OFF", "INIT:STEPMODE 1"}, false, "0"},
      {"no sweep configured", {"SWE:MODE OFF", "TRIG:SWEEP", "INIT:STEPMODE 1"}, false, "0"},
      {"an empty list", {"LIST:CLEAR", "SWE:MODE LIST", "TRIG:SWEEP", "INIT:STEPMODE 1"}, false, "0"},
  };
  for (const auto& c : cases) {
    // A new unit for each row, so that a sweep or an output switched on by the row before cannot
    // decide the result.
    unit = std::make_shared<SimulatedInstrument>(clock);
    for (const char* line : c.setup) EXPECT_EQ(send(line), "") << c.what << ": " << line;
    unit->external_trigger();
    EXPECT_EQ(unit->sweep_running(), c.sweeps) << c.what;
    EXPECT_EQ(ask("OUTP:STAT?"), c.sweeps ? "ON" : "OFF") << c.what;
    EXPECT_EQ(ask("SWE:INDEX?"), c.index) << c.what;
  }
}

TEST_F(InstrumentFixture, FaultSwitchesBreakTheUnitTheWayTheyClaim) {
  // Given in lower case but matched against the upper-case query, so the comparison ignores case.
  // It covers the whole line: rejecting "SYSREF STATUS?" leaves "SYSREF?" working.
  unit->reject_command("phase:mode?");
  EXPECT_EQ(ask("PHASE:MODE?"), "[BADCOMMAND]");
  unit->reject_command("SYSREF STATUS?");
  EXPECT_EQ(ask("SYSREF STATUS?"), "[BADCOMMAND]");
  EXPECT_EQ(ask("SYSREF?"), "AUTO");

  // Names the command without its value, so any FREQ:CW write is swallowed without a refusal while
  // the query still answers with the old frequency.
  unit->ignore_write("FREQ:CW");
  EXPECT_EQ(send("FREQ:CW 2000000000Hz"), "");
  EXPECT_EQ(ask("FREQ:CW?"), "1000000000HZ");

  unit->set_round_power_to_step(true);
  // -10.1 / 0.25 is -40.4, which rounds to -40 steps, or -10.00 dBm. The frequency is still 1 GHz
  // because the write above was ignored.
  send("POWER -10.1dBm");  // 0.25 dB steps up to 6 GHz
  EXPECT_EQ(ask("POWER?"), "-10.00dBm");
  // Lifts the ignored FREQ:CW so that the move to 10 GHz takes effect. It clears the other faults
  // as well, so the rounding is switched on again below.
  unit->clear_faults();
  send("FREQ:CW 10000000000Hz");
  unit->set_round_power_to_step(true);
  // -10.3 / 0.5 is -20.6, which rounds to -21 steps, or -10.50 dBm; steps of 0.25 dB would have
  // given -10.25, so the result tells the two apart.
  send("POWER -10.3dBm");  // 0.5 dB steps above
  EXPECT_EQ(ask("POWER?"), "-10.50dBm");

  unit->set_refuse_rf_unless_auto_reference(true);
  send("SYSREF INT");
  // The refusal is silent, as no [BADCOMMAND] is involved; it shows only when the output state is
  // queried, so a host has to read back.
  send("OUTP:STAT ON");
  EXPECT_EQ(ask("OUTP:STAT?"), "OFF");
  send("SYSREF AUTO");
  send("OUTP:STAT ON");
  EXPECT_EQ(ask("OUTP:STAT?"), "ON");

  unit->set_unresponsive(true);
  EXPECT_EQ(send("*IDN?"), "");
  send("OUTP:STAT OFF");
  unit->set_unresponsive(false);
  EXPECT_EQ(ask("OUTP:STAT?"), "ON") << "a hung unit acts on nothing";

  unit->clear_faults();
  EXPECT_EQ(ask("PHASE:MODE?"), "OFF");
}

TEST_F(InstrumentFixture, RecordsEveryCommandWithItsTimeAndReply) {
  std::vector<std::pair<std::string, bool>> seen;  // line, RF on before it
  // The observer runs before the command takes effect, which is why OUTP:STAT ON is seen with RF
  // still off. It keeps a reference to `seen`, so no further command may reach the unit once this
  // test body has ended.
  unit->set_command_observer([&](const std::string& line, const InstrumentSnapshot& before) {
    seen.emplace_back(line, before.settings.rf_on);
  });
  send("OUTP:STAT ON");
  clock->advance(0.5);
  send("POWER?");
  unit->set_unresponsive(true);
  send("*IDN?");
  EXPECT_EQ(unit->commands(), (std::vector<std::string>{"OUTP:STAT ON", "POWER?", "*IDN?"}));
  auto record = unit->received();
  EXPECT_EQ(record[1].time - record[0].time, 0.5);
  EXPECT_EQ(record[0].reply, "");
  EXPECT_EQ(record[1].reply, "-10.00dBm");
  EXPECT_EQ(record[2].reply, "") << "a hung unit answers nothing";
  // There are two entries against three recorded commands: a hung unit still records the line it
  // received but does not call the observer.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"OUTP:STAT ON", false},
                                                              {"POWER?", true}}));
  EXPECT_TRUE(unit->ever_received("OUTP:STAT ON"));
  EXPECT_FALSE(unit->ever_received("OUTP:STAT OFF"));
  unit->clear_commands();
  EXPECT_TRUE(unit->commands().empty());
}

TEST_F(InstrumentFixture, RestartHandsTheLineToTheBootloaderAtItsOwnSpeed) {
  // The empty replies expected by send_all also hold for *RST, so the restart itself is not
  // announced on the line.
  send_all({"POWER +3dBm", "*SAVESTATE", "POWER -7dBm", "*RST"});
  EXPECT_TRUE(unit->in_bootloader());
  EXPECT_EQ(unit->restarts(), 1);
  EXPECT_EQ(send("*IDN?"), "") << "the application is gone";
  EXPECT_EQ(unit->commands().back(), "*RST") << "bootloader traffic is not application traffic";
}

TEST_F(InstrumentFixture, SurvivesConcurrentHostsAndObservers) {
  std::thread host([&] {
    for (int i = 0; i < 300; ++i) {
      // Two complete lines in one call, so 300 rounds must leave exactly 600 records, with none
      // lost to the other thread.
      unit->receive("POWER -5dBm\nPOWER?\n", 115200);
      unit->take_output();
    }
  });
  for (int i = 0; i < 300; ++i) {
    unit->set_temperature_c(40.0 + i % 3);
    unit->settings();
    unit->ever_received("POWER?");
  }
  // Joining first makes the count final; reading it earlier would depend on how far the host
  // thread had got.
  host.join();
  EXPECT_EQ(unit->commands().size(), 600u);
}

}  // namespace
}  // namespace zyl::sim
