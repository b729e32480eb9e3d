/*
 * Drives the controller's CW frequency, power, phase and RF output setters against a scripted
 * instrument and compares the exact commands sent, the cached state, the log and the failure
 * texts. A setter first reads the facts it depends on, refuses before writing if they do not fit,
 * then writes and reads back. Tests steer the instrument through its answers table, one-time
 * queued replies, a hook that may answer in its place, and apply_writes, which when false leaves
 * written values without effect. Clearing the line resets what sent() and writes() report, so it
 * has to come before the call under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "instrument/controller_fixture.hpp"

namespace zyl::instrument {
namespace {

using spdlog::level::level_enum;
using testing::ControllerFixture;
using testing::expect_error;
using testing::FakeInstrument;

using ControllerCw = ControllerFixture;
using ControllerRf = ControllerFixture;

// Settings that must be true booleans accept nothing else at compile time.
template <class T>
concept RfSwitchTakes = requires(ZYL7000Controller& c, T value) { c.set_rf_enabled(value); };
template <class T>
concept PhaseModeTakes = requires(ZYL7000Controller& c, T value) { c.set_phase_enabled(value); };
// The concept holds only if all four calls compile, so one rejected call is enough to make it
// false.
template <class T>
concept SweepSettingsTake = requires(ZYL7000Controller& c, T value) {
  // The value is tried in both trailing flag positions: first as the fifth argument, then as the
  // sixth with a plain false before it. The list sweep below follows the same scheme with its
  // fourth and fifth arguments.
  c.configure_frequency_sweep(1e9, 2e9, 1e8, 10, value);
  c.configure_frequency_sweep(1e9, 2e9, 1e8, 10, false, value);
  c.configure_list_sweep(std::vector<double>{1e9, 2e9}, 10, "UP", value);
  c.configure_list_sweep(std::vector<double>{1e9, 2e9}, 10, "UP", false, value);
};
// These positive checks give the negative ones below their meaning: if a setter were renamed, the
// concepts would be false for any type and the negative checks alone would still pass.
static_assert(RfSwitchTakes<bool> && PhaseModeTakes<bool> && SweepSettingsTake<bool>);
// A const reference to a bool must stay acceptable, so a restriction on the argument type has to
// look past const and the reference.
static_assert(RfSwitchTakes<const bool&> && SweepSettingsTake<const bool&>);
// int, double and const char* convert implicitly to bool in C++, so a plain bool parameter would
// take the text "OFF" as true, being a non-null pointer. This check fails if the setter's
// parameter is loosened to that.
static_assert(!RfSwitchTakes<int> && !RfSwitchTakes<double> && !RfSwitchTakes<const char*> &&
              !RfSwitchTakes<std::string> && !RfSwitchTakes<std::optional<bool>>);
static_assert(!PhaseModeTakes<int> && !PhaseModeTakes<const char*>);
static_assert(!SweepSettingsTake<int> && !SweepSettingsTake<double> && !SweepSettingsTake<const char*>);

// An out-of-range frequency is moved to the nearest limit instead of being refused, and the caller
// learns the value in effect from the return value.
TEST_F(ControllerCw, FrequencyIsClampedWrittenAndConfirmed) {
  connect_and_sync();
  // 30 GHz lies above the 22 GHz maximum, so 22e9 is written, read back and returned.
  EXPECT_EQ(controller->set_frequency_hz(30e9), 22e9);
  // RF and sweep state are queried afresh before the write, because the cached values may no
  // longer hold; the last query is the readback that confirms the change.
  EXPECT_EQ(sent(), (std::vector<std::string>{"OUTP:STAT?", "SWE:MODE?", "FREQ:CW 22000000000Hz", "FREQ:CW?"}));
  EXPECT_EQ(controller->state()->frequency_hz, 22e9);
  EXPECT_TRUE(sink->contains(level_enum::info, "CW frequency confirmed at 22000000000.0 Hz"));

  // Requests may be numbers or text. Fractions of a hertz survive, 1 Hz is raised to the 20 MHz
  // minimum, and blanks around a text are ignored.
  const std::pair<NumericArg, std::string> cases[] = {
      {1000000000.5, "FREQ:CW 1000000000.5Hz"},
      {1.0, "FREQ:CW 20000000Hz"},
      {"2.5e9", "FREQ:CW 2500000000Hz"},
      {" 123456789.125 ", "FREQ:CW 123456789.125Hz"},
  };
  for (const auto& [request, command] : cases) {
    // Without this, writes() would still hold the previous row's command.
    line->clear();
    controller->set_frequency_hz(request);
    EXPECT_EQ(writes(), std::vector<std::string>{command});
  }

  // RF on does not stop a frequency change.
  instrument.answers["OUTP:STAT?"] = "ON";
  // No synchronize call follows the changed answer, so the ON checked next can only come from the
  // OUTP:STAT? query inside the setter.
  EXPECT_EQ(controller->set_frequency_hz(3e9), 3e9);
  EXPECT_EQ(controller->state()->rf_state, RFState::ON);
}

// Walks through the refusals in the order the setter meets them: link, synchronized state, the
// request itself, sweep state and finally the readback.
TEST_F(ControllerCw, FrequencyRefusals) {
  expect_error<UnsafeStateError>([&] { controller->set_frequency_hz(1e9); }, "A verified device connection is required");
  connect();
  expect_error<UnsafeStateError>([&] { controller->set_frequency_hz(1e9); },
                                 "Device state must be synchronized before changing frequency");
  controller->synchronize_state();
  line->clear();
  expect_error<InvalidFrequencyError>([&] { controller->set_frequency_hz("1 GHz"); }, "Frequency must be numeric");
  expect_error<InvalidFrequencyError>([&] { controller->set_frequency_hz(""); }, "Frequency must be numeric");
  expect_error<InvalidFrequencyError>([&] { controller->set_frequency_hz("nan"); }, "Frequency must be finite");
  // The division yields negative infinity. It is refused as not finite rather than clamped to the
  // 20 MHz minimum like an ordinary low value.
  expect_error<InvalidFrequencyError>([&] { controller->set_frequency_hz(-1.0 / 0.0); }, "Frequency must be finite");
  // The request is checked before any query goes out, so a malformed number causes no traffic at
  // all.
  EXPECT_TRUE(sent().empty());

  // Only a confirmed OFF lets the change through; a rejected query blocks it just as a configured
  // scan or list does.
  for (const char* mode : {"SCAN", "LIST", "[BADCOMMAND]"}) {
    instrument.answers["SWE:MODE?"] = mode;
    expect_error<UnsafeStateError>([&] { controller->set_frequency_hz(2e9); },
                                   "Frequency cannot be changed unless sweep is confirmed OFF");
  }
  EXPECT_TRUE(writes().empty());
  // The last pass answered [BADCOMMAND], which reads as UNKNOWN. The refused call still stored it,
  // so the cache shows why the change was refused.
  EXPECT_EQ(controller->state()->sweep_state, SweepState::UNKNOWN) << "the facts read are kept";

  instrument.answers["SWE:MODE?"] = "OFF";
  // From here the instrument takes the write but keeps answering 1 GHz, which makes the readback
  // differ from the request.
  instrument.apply_writes = false;
  expect_error<CommandVerificationError>([&] { controller->set_frequency_hz(2e9); },
                                         "Frequency readback 1e+09 Hz does not match requested value 2e+09 Hz");
  EXPECT_TRUE(sink->contains(level_enum::err,
                             "Frequency verification failed: requested=2000000000.0Hz readback=1000000000.0Hz"));
  EXPECT_EQ(controller->state()->frequency_hz, 1e9);
}

// Power is clamped to -45 to +15 dBm, sent with an explicit sign, and has to read back as exactly
// the requested number.
TEST_F(ControllerCw, PowerIsClampedSignedAndComparedExactly) {
  connect_and_sync();
  EXPECT_EQ(controller->set_power_dbm(20), 15.0);
  // The frequency is read first because a power change is also refused when the unit's current
  // frequency is out of range, as the end of this test shows.
  EXPECT_EQ(sent(), (std::vector<std::string>{"FREQ:CW?", "OUTP:STAT?", "SWE:MODE?", "POWER +15dBm", "POWER?"}));
  EXPECT_TRUE(sink->contains(level_enum::info, "CW power confirmed at 15.0 dBm"));
  const std::pair<NumericArg, std::string> cases[] = {
      {-10.25, "POWER -10.25dBm"}, {5, "POWER +5dBm"}, {-60, "POWER -45dBm"}, {0.0, "POWER +0dBm"}};
  for (const auto& [request, command] : cases) {
    line->clear();
    controller->set_power_dbm(request);
    EXPECT_EQ(writes(), std::vector<std::string>{command});
  }

  // The hook sees a command before the answers table does; returning nullopt hands the command on
  // to the table. Here only the power readback is replaced.
  instrument.hook = [](const std::string& command) -> std::optional<std::string> {
    if (command == "POWER?") return "-10.30dBm";
    return std::nullopt;
  };
  // The comparison is between numbers, not texts: "-10.30dBm" equals -10.3 despite the extra zero.
  EXPECT_EQ(controller->set_power_dbm(-10.3), -10.3);
  instrument.hook = [](const std::string& command) -> std::optional<std::string> {
    if (command == "POWER?") return "-10.25dBm";
    return std::nullopt;
  };
  // A difference of 0.05 dB already fails, since the comparison allows no tolerance.
  expect_error<CommandVerificationError>([&] { controller->set_power_dbm(-10.3); },
                                         "Power readback -10.25 dBm does not match requested value -10.3 dBm");
  EXPECT_TRUE(sink->contains(level_enum::err, "Power verification failed: requested=-10.3dBm readback=-10.25dBm"));
  // The contradicting readback of -10.25 is not stored; -10.3 is what the earlier call confirmed.
  EXPECT_EQ(controller->state()->power_dbm, -10.3);
  // Removing the hook lets the answers table serve POWER? again for the checks below.
  instrument.hook = nullptr;

  expect_error<InvalidPowerError>([&] { controller->set_power_dbm("loud"); }, "Power must be numeric");
  expect_error<InvalidPowerError>([&] { controller->set_power_dbm("inf"); }, "Power must be finite");
  instrument.answers["SWE:MODE?"] = "LIST";
  expect_error<UnsafeStateError>([&] { controller->set_power_dbm(0); },
                                 "Power cannot be changed unless sweep is confirmed OFF");
  instrument.answers["SWE:MODE?"] = "OFF";
  // The instrument's own frequency counts, not the cached one.
  instrument.answers["FREQ:CW?"] = "5000000HZ";
  line->clear();
  // 5 MHz is below the 20 MHz minimum. The failure is a frequency error although power was
  // requested, so callers of the power setter must expect that type too.
  expect_error<InvalidFrequencyError>([&] { controller->set_power_dbm(0); },
                                      "Frequency 5e+06 Hz is outside the verified range 2e+07\u20132.2e+10 Hz for ZYL-7220");
  EXPECT_TRUE(writes().empty());
}

// An angle is first reduced to one turn, then checked against the 359 degree limit, and is written
// only while the instrument itself reports phase mode ON.
TEST_F(ControllerCw, PhaseAngleIsReducedValidatedAndNeedsPhaseModeOn) {
  connect_and_sync();
  instrument.answers["PHASE:MODE?"] = "ON";
  EXPECT_EQ(controller->set_phase_degrees(-90), 270.0);
  EXPECT_EQ(sent(), (std::vector<std::string>{"FREQ:CW?", "OUTP:STAT?", "SWE:MODE?", "PHASE:MODE?", "PHASE 270",
                                              "PHASE?"}));
  // Whole turns are removed: 725 - 720 = 5, 360 becomes 0 and -30 + 360 = 330. Negative zero has
  // to lose its sign, or the command would read "PHASE -0".
  const std::pair<NumericArg, std::string> cases[] = {
      {725, "PHASE 5"}, {360, "PHASE 0"}, {-30, "PHASE 330"}, {12.5, "PHASE 12.5"}, {-0.0, "PHASE 0"}};
  for (const auto& [request, command] : cases) {
    line->clear();
    controller->set_phase_degrees(request);
    EXPECT_EQ(writes(), std::vector<std::string>{command});
  }
  EXPECT_TRUE(sink->contains(level_enum::info, "Phase confirmed at 12.5 degrees"));

  line->clear();
  // 359.5 is less than a full turn, so the reduction leaves it alone, yet it exceeds the 359
  // degree limit. Values between 359 and 360 are therefore refused, not rounded.
  expect_error<InvalidPhaseError>([&] { controller->set_phase_degrees(359.5); },
                                  "Phase must be between 0 and 359 degrees");
  expect_error<InvalidPhaseError>([&] { controller->set_phase_degrees("ninety"); }, "Phase must be numeric");
  expect_error<InvalidPhaseError>([&] { controller->set_phase_degrees("-inf"); }, "Phase must be finite");
  instrument.answers["FREQ:CW?"] = "100000000HZ";
  expect_error<InvalidPhaseError>([&] { controller->set_phase_degrees(10); }, "Phase control requires at least 150 MHz");
  EXPECT_TRUE(writes().empty());

  // Back above 150 MHz, otherwise the frequency check would refuse first and the phase-mode check
  // would not be reached.
  instrument.answers["FREQ:CW?"] = "1000000000HZ";
  // OFF and an unreadable answer are both refused, but the cache tells them apart: false for a
  // known OFF, no value for an unknown mode.
  for (const auto& [answer, enabled] :
       std::vector<std::pair<std::string, std::optional<bool>>>{{"OFF", false}, {"??", std::nullopt}}) {
    instrument.answers["PHASE:MODE?"] = answer;
    expect_error<UnsafeStateError>([&] { controller->set_phase_degrees(10); },
                                   "Phase angle cannot be changed unless phase mode is confirmed ON");
    EXPECT_EQ(controller->state()->phase_enabled, enabled);
  }
  EXPECT_TRUE(writes().empty());

  instrument.answers["PHASE:MODE?"] = "ON";
  instrument.apply_writes = false;
  // The readback of 0 degrees is left over from the -0.0 row above, the last angle the instrument
  // took over.
  expect_error<CommandVerificationError>([&] { controller->set_phase_degrees(90); },
                                         "Phase readback 0 degrees does not match requested value 90 degrees");
}

// Switching phase mode returns the confirmed mode, and it separates a readback that makes no sense
// from one that plainly contradicts the request.
TEST_F(ControllerCw, PhaseModeIsConfirmedWordForWord) {
  connect_and_sync();
  EXPECT_TRUE(controller->set_phase_enabled(true));
  EXPECT_EQ(writes(), std::vector<std::string>{"PHASE:MODE ON"});
  EXPECT_EQ(controller->state()->phase_enabled, true);
  EXPECT_TRUE(sink->contains(level_enum::info, "Phase mode confirmed True"));
  EXPECT_FALSE(controller->set_phase_enabled(false));

  instrument.hook = [](const std::string& command) -> std::optional<std::string> {
    if (command == "PHASE:MODE?") return "maybe";
    return std::nullopt;
  };
  // The answer was "maybe" but is quoted as 'MAYBE', because it is converted to upper case before
  // being compared with the known words.
  expect_error<CommandVerificationError>([&] { controller->set_phase_enabled(true); },
                                         "Unrecognized phase-mode readback: 'MAYBE'");
  instrument.hook = nullptr;
  instrument.answers["PHASE:MODE?"] = "OFF";
  instrument.apply_writes = false;
  expect_error<CommandVerificationError>([&] { controller->set_phase_enabled(true); },
                                         "Phase-mode readback OFF does not match requested ON");

  // Below the phase minimum even switching off is refused.
  instrument.answers["FREQ:CW?"] = "149999999HZ";
  line->clear();
  // 149999999 Hz is one hertz below the minimum, so the limit is tested right at its edge.
  expect_error<InvalidPhaseError>([&] { controller->set_phase_enabled(false); },
                                  "Phase control requires at least 150 MHz");
  instrument.answers["SWE:MODE?"] = "SCAN";
  // The frequency is still too low here, yet the sweep is what gets reported: the sweep check
  // comes before the frequency check.
  expect_error<UnsafeStateError>([&] { controller->set_phase_enabled(false); },
                                 "Phase mode cannot be changed unless sweep is confirmed OFF");
  EXPECT_TRUE(writes().empty());
}

// Each row changes a few answers of an otherwise healthy instrument and names the issues expected.
// RF ON does its own full read, so connecting is enough and no synchronize call is needed.
TEST_F(ControllerRf, SafetyRulesRefuseRfOnBeforeAnyWrite) {
  // A row replaces some answers and removes others; a removed query leaves its value unavailable
  // or unknown to the controller.
  struct Case {
    std::map<std::string, std::string> answers;
    std::vector<std::string> erased;
    std::string issues;  // empty: allowed
  };
  const std::string range = "Frequency 5e+06 Hz is outside the verified range 2e+07\u20132.2e+10 Hz for ZYL-7220";
  // The temperature limit itself is already refused: 70 fails and 69.9 passes. The voltage limits
  // are inclusive, so 4.45 and 5.45 both pass. Reference words are compared without regard to case
  // or outer blanks, which is why "ext " with "extlock" is accepted.
  const Case cases[] = {
      {{{"*TEMPC?", "70"}}, {}, "internal temperature is 70 \u00b0C (limit 70 \u00b0C)"},
      {{{"*TEMPC?", "69.9"}, {"*SYSVOLTS?", "4.45"}}, {}, ""},
      {{{"*SYSVOLTS?", "5.45"}}, {}, ""},
      {{{"*SYSVOLTS?", "5.6"}}, {}, "supply voltage is 5.6 V (safe range 4.45\u20135.45 V)"},
      {{{"*SYSVOLTS?", "4.4"}, {"*TEMPC?", "72"}},
       {},
       "internal temperature is 72 \u00b0C (limit 70 \u00b0C); supply voltage is 4.4 V (safe range 4.45\u20135.45 V)"},
      {{}, {"*TEMPC?", "*SYSVOLTS?"}, "internal temperature is unavailable; supply voltage is unavailable"},
      {{{"SYSREF STATUS?", "MISSING"}}, {}, "auto reference status is MISSING"},
      {{{"SYSREF?", "INT"}, {"SYSREF STATUS?", "EXTLOCK"}}, {}, "internal reference status is EXTLOCK"},
      {{{"SYSREF?", "EXT"}, {"SYSREF STATUS?", "INTLOCK"}}, {}, "external 10 MHz reference status is INTLOCK"},
      {{{"SYSREF?", "OFF"}, {"SYSREF STATUS?", "INTLOCK"}}, {}, "external 100 MHz reference status is INTLOCK"},
      {{{"SYSREF?", "FREE"}, {"SYSREF STATUS?", "UNLOCKED"}}, {}, "free-running reference status is UNLOCKED"},
      {{{"SYSREF?", "FREE"}, {"SYSREF STATUS?", "FREE"}}, {}, ""},
      {{{"SYSREF?", "OFF"}, {"SYSREF STATUS?", "DIRECT100"}}, {}, ""},
      {{{"SYSREF?", "ext "}, {"SYSREF STATUS?", "extlock"}}, {}, ""},
      {{{"SYSREF?", "WEIRD"}}, {}, "reference mode is unsupported or unsafe: WEIRD"},
      {{}, {"SYSREF?"}, "reference mode is unknown"},
      {{}, {"SYSREF STATUS?"}, "reference status is unknown"},
      {{{"SWE:MODE?", "SCAN"}}, {}, "sweep state is not confirmed OFF"},
      {{{"POWER?", "20dBm"}}, {}, "Power 20 dBm is outside the verified limits -45\u201315 dBm"},
      {{{"FREQ:CW?", "5000000HZ"}}, {}, range + "; " + range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issues);
    FakeInstrument scripted;
    for (const auto& [query, answer] : c.answers) scripted.answers[query] = answer;
    for (const auto& query : c.erased) scripted.answers.erase(query);
    // A fresh instrument takes over the line in each pass, so changed or erased answers do not
    // leak into the next row.
    scripted.attach(*line);
    // A refusal on safety grounds leaves the controller VERIFIED, so later rows reuse the
    // connection; connecting again would be rejected.
    if (controller->connection_state() != ConnectionState::VERIFIED) connect();
    line->clear();
    sink->clear();
    if (c.issues.empty()) {
      EXPECT_EQ(controller->set_rf_enabled(true), RFState::ON);
      controller->set_rf_enabled(false);
    } else {
      expect_error<UnsafeStateError>([&] { controller->set_rf_enabled(true); }, "RF cannot be enabled: " + c.issues);
      EXPECT_TRUE(writes().empty());
      EXPECT_TRUE(sink->contains(level_enum::warn, "RF safety validation failed: " + c.issues));
      // Issues are joined with "; ", so their number is the semicolons plus one: the temperature
      // and voltage row has one semicolon and two issues. This also shows that the refused call
      // stored what it had read, since rf_safety_issues() finds the same problems.
      EXPECT_EQ(controller->rf_safety_issues().size(), std::count(c.issues.begin(), c.issues.end(), ';') + 1u);
    }
  }
}

TEST_F(ControllerRf, RfOnResendsTheCwFrequencyFirst) {
  connect_and_sync();
  EXPECT_EQ(controller->set_rf_enabled(true), RFState::ON);
  // The CW frequency goes out again before the output is switched on, so RF does not come up on a
  // frequency the controller has not just confirmed.
  EXPECT_EQ(writes(), (std::vector<std::string>{"FREQ:CW 1000000000Hz", "OUTP:STAT ON"}));
  const auto lines = sent();
  EXPECT_EQ(lines.front(), "FREQ:CW?") << "a full read comes first";
  EXPECT_EQ(lines.back(), "OUTP:STAT?");
  EXPECT_TRUE(sink->contains(level_enum::warn, "RF state confirmed on"));
  EXPECT_EQ(controller->state()->rf_state, RFState::ON);

  line->clear();
  EXPECT_EQ(controller->set_rf_enabled(false), RFState::OFF);
  // Switching off skips the state reads and safety checks that precede RF ON; only the command and
  // its readback are sent.
  EXPECT_EQ(sent(), (std::vector<std::string>{"OUTP:STAT OFF", "OUTP:STAT?"}));
  EXPECT_TRUE(sink->contains(level_enum::warn, "RF state confirmed off"));
}

// The initial read still shows 1 GHz and passes; only the repeated frequency write moves the unit,
// so this failure is caught by the readback between that write and RF ON.
TEST_F(ControllerRf, RfOnIsNotWrittenWhenTheCwFrequencyDoesNotReadBack) {
  connect_and_sync();
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    // The unit lands elsewhere when the CW frequency is written again.
    if (command != "FREQ:CW 1000000000Hz") return std::nullopt;
    // From now on the unit reports 1000.5 MHz, 500 kHz away from the frequency just written. The
    // reply returned below keeps the fake from applying the write itself.
    instrument.answers["FREQ:CW?"] = "1000500000";
    return std::string();
  };
  expect_error<CommandVerificationError>(
      [&] { controller->set_rf_enabled(true); },
      "CW frequency readback 1.0005e+09 Hz does not match requested value 1e+09 Hz before RF ON");
  EXPECT_EQ(writes(), (std::vector<std::string>{"FREQ:CW 1000000000Hz"})) << "no OUTP:STAT ON";
  EXPECT_EQ(controller->state()->rf_state, RFState::OFF);
}

TEST_F(ControllerRf, RefusedRfOnRetriesOnceWithAutoDetect) {
  connect_and_sync();
  int rf_on_writes = 0;
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    // The counter goes up only for RF ON commands, because && evaluates it after the comparison.
    // The first such command is answered but has no effect, so the readback stays OFF and the
    // retry starts.
    if (command == "OUTP:STAT ON" && ++rf_on_writes == 1) return std::string();  // swallowed once
    if (command == "OUTP:STAT ON") instrument.answers["OUTP:STAT?"] = "ON";
    return std::nullopt;
  };
  EXPECT_EQ(controller->set_rf_enabled(true), RFState::ON);
  // The retry repeats the whole sequence: after forcing the automatic reference, the frequency is
  // written and confirmed again before the second RF ON.
  EXPECT_EQ(writes(), (std::vector<std::string>{"FREQ:CW 1000000000Hz", "OUTP:STAT ON", "SYSREF AUTO",
                                                "FREQ:CW 1000000000Hz", "OUTP:STAT ON"}));
  EXPECT_TRUE(sink->contains(level_enum::warn, "RF ON was refused; forcing Auto Detect reference and retrying once"));
  const auto sleeps = clock->sleeps();
  // Looks for the 0.07 second pause among the waits the fixture's clock recorded, so the test does
  // not depend on real time.
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 0.07), sleeps.end()) << "reference settle wait";
}

TEST_F(ControllerRf, RefusedRfOnReportsTheReferenceState) {
  connect_and_sync();
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    if (command == "OUTP:STAT ON") return std::string();  // never switches on
    return std::nullopt;
  };
  expect_error<CommandVerificationError>(
      [&] { controller->set_rf_enabled(true); },
      "RF readback OFF does not match requested state ON; reference mode=AUTO, reference status=INTLOCK, sweep=off");
  const auto first_writes = writes();
  // Two RF ON commands are the original and a single retry; a unit that keeps refusing must not be
  // tried again and again.
  EXPECT_EQ(std::count(first_writes.begin(), first_writes.end(), "OUTP:STAT ON"), 2);
  EXPECT_TRUE(sink->contains(level_enum::err, "RF verification failed: requested=ON readback=off"));

  // Auto Detect finds nothing usable: the retry is abandoned after one
  // second of lock polling, and the first readback is reported.
  controller->disconnect();
  connect_and_sync();
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    if (command == "OUTP:STAT ON") return std::string();
    // The reference is lost only when the retry selects Auto Detect. The failure text expected
    // below still says INTLOCK, because it describes the state at the first readback.
    if (command == "SYSREF AUTO") instrument.answers["SYSREF STATUS?"] = "MISSING";
    return std::nullopt;
  };
  const double before = clock->monotonic();
  expect_error<CommandVerificationError>(
      [&] { controller->set_rf_enabled(true); },
      "RF readback OFF does not match requested state ON; reference mode=AUTO, reference status=INTLOCK, sweep=off");
  // The lower bound proves that lock polling lasted its full second, the upper bound that the
  // retry did not go on much longer.
  EXPECT_GE(clock->monotonic() - before, 1.0);
  EXPECT_LT(clock->monotonic() - before, 3.0);
  EXPECT_TRUE(sink->contains_prefix(level_enum::warn, "RF ON recovery retry failed\nAuto Detect reference did not find a usable reference; status is MISSING"));
  const auto second_writes = writes();
  // Without a usable reference the retry stops before its second RF ON.
  EXPECT_EQ(std::count(second_writes.begin(), second_writes.end(), "OUTP:STAT ON"), 1);
}

// The link fails inside the retry: the first readback (OFF) no longer tells
// what the output does, so the failure itself is reported.
TEST_F(ControllerRf, ALinkLostInsideTheRetryIsReportedAsSuchNotAsTheFirstReadback) {
  // Pairs the command after which the link goes silent with the query that is then the first to
  // time out.
  const std::pair<const char*, const char*> silent_after[] = {{"SYSREF AUTO", "SYSREF?"},
                                                              {"second OUTP:STAT ON", "OUTP:STAT?"}};
  for (const auto& [where, unanswered] : silent_after) {
    SCOPED_TRACE(where);
    connect_and_sync();
    int rf_on_writes = 0;
    bool silent = false;
    instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
      if (silent) return std::string(FakeInstrument::TIMEOUT);
      if (command == "OUTP:STAT ON" && ++rf_on_writes == 1) return std::string();  // refused once
      // The triggering command itself is still handled; silence starts with the next one. That
      // places the failure in the reference check or in the final RF readback.
      if ((command == "SYSREF AUTO" && std::string(where) == "SYSREF AUTO") ||
          (command == "OUTP:STAT ON" && rf_on_writes == 2))
        silent = true;
      return std::nullopt;
    };
    expect_error<CommandTimeoutError>([&] { controller->set_rf_enabled(true); },
                                      std::string("Timed out waiting for response to ") + unanswered);
    EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
    // The output may or may not have come on, so the cached OFF must not survive.
    EXPECT_EQ(controller->state()->rf_state, RFState::UNKNOWN);
    // The hook refers to this pass's local variables, so it has to be removed before they go out
    // of scope.
    instrument.hook = nullptr;
    controller->disconnect();
  }
}

// An answer the controller cannot read, on any road, is a fault as a lost
// link is: the output can no longer be vouched for. The link stays open, so
// RF can still be switched off.
TEST_F(ControllerRf, UnreadableAnswersOnEveryRoadFaultTheController) {
  struct Case {
    const char* road;
    const char* query;
    const char* answer;
    std::function<void(ZYL7000Controller&)> run;
    const char* message;  // start of the failure's text
  };
  const Case cases[] = {
      {"frequency readback", "FREQ:CW?", "garbage", [](auto& c) { c.set_frequency_hz(2e9); },
       "No numeric value in response: 'garbage'"},
      {"RF-off readback, line noise", "OUTP:STAT?", "O\xff\xfe", [](auto& c) { c.set_rf_enabled(false); },
       "Garbled response to OUTP:STAT?: "},
      {"sweep readback", "SWE:POINTS?", "1\x80", [](auto& c) { c.configure_frequency_sweep(1e9, 2e9, 1e8, 10); },
       "Garbled response to SWE:POINTS?: "},
      {"stop keeping RF on, reported in its result", "SWE:MODE?", "\xc3(",
       [](auto& c) {
         // This call hands back its failure in the result instead of throwing. Rethrowing it lets
         // the loop below treat this road like the others.
         const auto result = c.stop_sweep_keep_rf_on(1.5e9);
         ASSERT_TRUE(result.error);
         throw CommunicationError(*result.error);
       },
       "Garbled response to SWE:MODE?: "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.road);
    connect_and_sync();
    // The bad answer is queued after synchronizing and used up once. The operation under test
    // meets it, and the later RF OFF gets a normal readback.
    instrument.queued[test.query] = {test.answer};
    try {
      test.run(*controller);
      ADD_FAILURE() << "no failure";
    } catch (const CommunicationError& error) {
      // Searching with rfind from position 0 tests whether the text starts with the message; the
      // rest of a garbled-response message is left open.
      EXPECT_EQ(std::string(error.what()).rfind(test.message, 0), 0u) << error.what();
    }
    EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
    EXPECT_EQ(controller->communication_fault().value_or("").rfind(test.message, 0), 0u);
    EXPECT_EQ(controller->state()->rf_state, RFState::UNKNOWN);
    EXPECT_TRUE(connection->available());
    EXPECT_EQ(controller->set_rf_enabled(false), RFState::OFF);
    controller->disconnect();
  }
}

TEST_F(ControllerRf, RfOffNeedsOnlyAnOpenLink) {
  connect_and_sync();
  // An answer without a number faults the controller but keeps the link.
  instrument.queued["POWER?"] = {"n/a"};
  // "n/a" holds no number, so the read fails and puts the controller into FAULT while the port
  // stays open.
  EXPECT_THROW(controller->synchronize_state(), CommunicationError);
  ASSERT_EQ(controller->connection_state(), ConnectionState::FAULT);
  ASSERT_TRUE(connection->available());
  line->clear();
  EXPECT_EQ(controller->set_rf_enabled(false), RFState::OFF);
  // Even in FAULT, RF OFF needs no state reads, so nothing but a dead link can keep the output
  // from being switched off.
  EXPECT_EQ(sent(), (std::vector<std::string>{"OUTP:STAT OFF", "OUTP:STAT?"}));
  // The asymmetry is deliberate in the rules checked here: switching on requires a verified
  // connection, while switching off only requires an open port.
  expect_error<UnsafeStateError>([&] { controller->set_rf_enabled(true); }, "A verified device connection is required");

  connection->disconnect();
  expect_error<CommunicationError>([&] { controller->set_rf_enabled(false); }, "Serial connection is unavailable");
}

}  // namespace
}  // namespace zyl::instrument
