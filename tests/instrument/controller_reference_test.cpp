/*
 * Tests the choice of a reference source, the translation of mode and status words into a readable
 * record, and the startup, shutdown and disconnect paths. The selection tests use an instrument
 * whose status answer changes with the SYSREF mode written, so they steer the outcome by editing
 * status_after before calling the controller. The other controller tests set answers, hooks or
 * failing commands directly. Results, commands on the line, cached state and log records are
 * compared.
 */
#include <gtest/gtest.h>

#include "instrument/controller_fixture.hpp"

namespace zyl::instrument {
namespace {

using spdlog::level::level_enum;
using testing::ControllerFixture;
using testing::expect_error;
using testing::FakeInstrument;

// An instrument whose reference status follows the selected mode.
struct ReferenceFixture : ControllerFixture {
  std::map<std::string, std::string> status_after;  // SYSREF argument -> status reported afterwards

  // Runs before each test body, so a test can adjust single entries of the map afterwards. A test
  // that installs its own hook replaces this one, and status_after then has no effect.
  void SetUp() override {
    status_after = {{"AUTO", "INTLOCK"}, {"INT", "INTLOCK"}, {"FREE", "FREE"}, {"EXT", "EXTLOCK"}, {"OFF", "DIRECT100"}};
    instrument.hook = [this](const std::string& command) -> std::optional<std::string> {
      // The blank in the prefix leaves out the query SYSREF?, and the check of the last character
      // leaves out SYSREF STATUS? and SYSREF COLD?. The prefix is seven characters long, so
      // "SYSREF EXT" yields "EXT".
      if (command.rfind("SYSREF ", 0) == 0 && command.back() != '?') {
        const auto entry = status_after.find(command.substr(7));
        if (entry != status_after.end()) instrument.answers["SYSREF STATUS?"] = entry->second;
      }
      // Returning nullopt lets the scripted instrument apply the write as well, so SYSREF? reports
      // the new mode together with the changed status.
      return std::nullopt;
    };
  }
};

using ReferenceSelection = ReferenceFixture;

// The controller's own waits, without the connection's command spacing.
std::vector<double> waits(const sim::FakeClock& clock) {
  std::vector<double> out;
  // The small margin keeps rounding from letting a plain command spacing through as a wait of its
  // own.
  for (double seconds : clock.sleeps())
    if (seconds > COMMAND_DELAY_SECONDS + 1e-9) out.push_back(seconds);
  return out;
}
using ShutdownAndStartup = ControllerFixture;

// Covers a plain selection, which needs no probe and no lock polling, and the refusal of words
// outside the five accepted ones.
TEST_F(ReferenceSelection, InternalByTextInAnyCase) {
  connect_and_sync();
  const ReferenceResult result = controller->set_reference_mode("int");
  EXPECT_EQ(result, (ReferenceResult{ReferenceMode::INTERNAL, "INTLOCK", false, false}));
  // Five queries come before the write: output, sweep, mode, status and oven. The last three are
  // repeated afterwards, and the result is built from what they return.
  EXPECT_EQ(sent(), (std::vector<std::string>{"OUTP:STAT?", "SWE:MODE?", "SYSREF?", "SYSREF STATUS?", "SYSREF COLD?",
                                              "SYSREF INT", "SYSREF?", "SYSREF STATUS?", "SYSREF COLD?"}));
  EXPECT_EQ(waits(*clock), std::vector<double>{0.07});
  EXPECT_EQ(controller->state()->reference_mode, "INT");
  EXPECT_TRUE(sink->contains(level_enum::info, "Reference mode confirmed INT; status=INTLOCK oven_cold=False"));

  line->clear();
  for (const char* text : {"100", "external", ""}) {
    expect_error<UnsafeStateError>([&] { controller->set_reference_mode(text); },
                                   "Unsupported reference mode; expected one of: AUTO, INT, EXT, OFF, FREE");
  }
  EXPECT_TRUE(sent().empty());
  // The enum form is accepted as well as the text form.
  EXPECT_EQ(controller->set_reference_mode(ReferenceMode::FREE_RUNNING).status, "FREE");
}

// Lists the conditions that stop a selection before the mode is written: no verified link, no
// synchronized state, a running sweep, or conflicting external inputs.
TEST_F(ReferenceSelection, RefusalsBeforeAnyWrite) {
  expect_error<UnsafeStateError>([&] { controller->set_reference_mode("AUTO"); },
                                 "A verified device connection is required");
  connect();
  expect_error<UnsafeStateError>([&] { controller->set_reference_mode("AUTO"); },
                                 "Device state must be synchronized before changing reference mode");
  controller->synchronize_state();
  line->clear();
  instrument.answers["SWE:MODE?"] = "LIST";
  expect_error<UnsafeStateError>([&] { controller->set_reference_mode("INT"); },
                                 "Reference mode cannot be changed unless sweep is confirmed OFF");
  instrument.answers["SWE:MODE?"] = "OFF";
  instrument.answers["SYSREF STATUS?"] = "CONFLICT";
  // With CONFLICT reported, these fixed modes are refused, and the message points to Auto Detect
  // as the way out. That is why AUTO itself has to stay possible in the same state.
  for (const char* mode : {"INT", "OFF", "FREE"}) {
    expect_error<UnsafeStateError>([&] { controller->set_reference_mode(mode); },
                                   "Multiple external references are detected; use Auto Detect or remove one input");
  }
  EXPECT_TRUE(writes().empty());
  status_after["AUTO"] = "CONFLICT";
  EXPECT_EQ(controller->set_reference_mode("AUTO").status, "CONFLICT") << "Auto Detect is accepted as it comes";
  // RF may be on.
  instrument.answers["OUTP:STAT?"] = "ON";
  status_after["AUTO"] = "INTLOCK";
  EXPECT_EQ(controller->set_reference_mode("auto").mode, ReferenceMode::AUTO_DETECT);
}

// The controller selects AUTO first to learn whether a 10 MHz input is present, and writes EXT
// once the status shows EXTLOCK.
TEST_F(ReferenceSelection, External10ProbesWithAutoDetectFirst) {
  connect_and_sync();
  status_after["AUTO"] = "EXTLOCK";
  EXPECT_EQ(controller->set_reference_mode("EXT").status, "EXTLOCK");
  EXPECT_EQ(writes(), (std::vector<std::string>{"SYSREF AUTO", "SYSREF EXT"}));

  // No external input: refused, and left in Auto Detect.
  instrument.answers["SYSREF?"] = "INT";
  // The selection above left the status at EXTLOCK, which would let the controller skip the probe,
  // so mode and status are set back first.
  instrument.answers["SYSREF STATUS?"] = "INTLOCK";
  status_after["AUTO"] = "INTLOCK";
  line->clear();
  expect_error<UnsafeStateError>([&] { controller->set_reference_mode("EXT"); },
                                 "External 10 MHz reference is not detected");
  EXPECT_EQ(writes(), std::vector<std::string>{"SYSREF AUTO"});
  EXPECT_EQ(instrument.answers["SYSREF?"], "AUTO");

  // Already locked to an external 10 MHz: no probe.
  instrument.answers["SYSREF STATUS?"] = "EXTLOCK";
  line->clear();
  controller->set_reference_mode("EXT");
  EXPECT_EQ(writes(), std::vector<std::string>{"SYSREF EXT"});
}

// Unlike EXT, the OFF mode is written without a probe. If DIRECT100 does not appear in time, the
// controller returns to AUTO and reports both statuses in the error.
TEST_F(ReferenceSelection, External100ThatNeverLocksRevertsToAutoDetect) {
  connect_and_sync();
  status_after["OFF"] = "MISSING";
  const double before = clock->monotonic();
  expect_error<UnsafeStateError>(
      [&] { controller->set_reference_mode(ReferenceMode::EXTERNAL_100_MHZ); },
      "External reference was not detected or locked (status MISSING). Reverted to Auto Detect (status INTLOCK).");
  EXPECT_EQ(writes(), (std::vector<std::string>{"SYSREF OFF", "SYSREF AUTO"}));
  EXPECT_TRUE(sink->contains(level_enum::warn, "Reference mode OFF did not lock as DIRECT100; readback status=MISSING. "
                                               "Reverting to auto detect."));
  const auto sleeps = waits(*clock);
  // This mode gets a longer settle time than the 0.07 s seen for INT.
  EXPECT_EQ(sleeps[0], 0.25);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0.25), 2) << "settle and the extra wait";
  EXPECT_GE(std::count(sleeps.begin(), sleeps.end(), 0.1), 5) << "lock polls every 0.1 s";
  const double elapsed = clock->monotonic() - before;
  // The two 0.25 s waits make up 0.5 s, and the rest comes from polling, the return to AUTO and
  // command spacing. The upper bound shows that polling gives up.
  EXPECT_GT(elapsed, 1.5);
  EXPECT_LT(elapsed, 2.5);
  // Although the call threw, the cache describes the mode the instrument was returned to and not
  // the one requested.
  EXPECT_EQ(controller->state()->reference_mode, "AUTO");
  EXPECT_EQ(controller->state()->reference_status, "INTLOCK");

  // A locking external 100 MHz input is confirmed.
  status_after["OFF"] = "DIRECT100";
  EXPECT_EQ(controller->set_reference_mode("OFF").status, "DIRECT100");
}

// Covers mode writes that the instrument ignores, so that SYSREF? still answers AUTO afterwards.
TEST_F(ReferenceSelection, ReadbackMismatches) {
  connect_and_sync();
  // This replaces the fixture's hook. The empty reply keeps the write from being applied, so the
  // mode and status answers stay as they were.
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    if (command == "SYSREF OFF" || command == "SYSREF INT") return std::string();  // ignored
    return std::nullopt;
  };
  expect_error<CommandVerificationError>(
      [&] { controller->set_reference_mode("OFF"); },
      "External 100 MHz mode readback 'AUTO' does not confirm OFF. Reverted to Auto Detect (status INTLOCK).");
  // A failed INT selection reports the mismatch without naming a return to Auto Detect, unlike the
  // failed OFF selection above.
  expect_error<CommandVerificationError>([&] { controller->set_reference_mode("INT"); },
                                         "Reference-mode readback 'AUTO' does not match requested mode 'INT'");
  // Forcing Auto Detect that finds nothing replaces the error with its own.
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    if (command == "SYSREF OFF") return std::string();
    if (command == "SYSREF AUTO") instrument.answers["SYSREF STATUS?"] = "MISSING";
    return std::nullopt;
  };
  // The kind of error changes along with the text: UnsafeStateError takes the place of
  // CommandVerificationError, which matters to callers that catch them separately.
  expect_error<UnsafeStateError>([&] { controller->set_reference_mode("OFF"); },
                                 "Auto Detect reference did not find a usable reference; status is MISSING");
}

// Selecting INT succeeds once the mode reads back, even with a bad status. The refusal comes
// later, from the safety rules for RF on.
TEST_F(ReferenceSelection, InternalIsAcceptedWhateverItsStatusButRfThenRefuses) {
  connect_and_sync();
  status_after["INT"] = "MALFUNC";
  EXPECT_EQ(controller->set_reference_mode("INT").status, "MALFUNC");
  expect_error<UnsafeStateError>([&] { controller->set_rf_enabled(true); },
                                 "RF cannot be enabled: internal reference status is MALFUNC");
}

// Checks the translation on its own, without a controller or an instrument.
TEST(ReferenceInfoRecord, TranslatesModeAndStatusWords) {
  struct Case {
    const char* mode;
    const char* status;
    ReferenceInfo expected;
  };
  // Words are trimmed and put in upper case, and empty ones become UNKNOWN. EXTLOCK under AUTO
  // makes the external input the active source; under INT the input is still listed as detected,
  // but the active source is None. CONFLICT lists both inputs. An unfamiliar status such as
  // WARMING is kept as text with the lock state Unknown.
  const Case cases[] = {
      {"auto ", "extlock", {"AUTO", "EXTLOCK", "External 10 MHz", {"External 10 MHz"}, "Locked", false, true, false, false}},
      {"INT", "EXTLOCK", {"INT", "EXTLOCK", "None", {"External 10 MHz"}, "Locked", false, true, false, false}},
      {"INT", "INTLOCK", {"INT", "INTLOCK", "Internal Reference", {}, "Locked", false, false, false, false}},
      {"", "", {"UNKNOWN", "UNKNOWN", "None", {}, "Unknown", false, false, false, false}},
      {"AUTO", "CONFLICT",
       {"AUTO", "CONFLICT", "None", {"External 10 MHz", "External 100 MHz"}, "Unlocked", false, false, false, true}},
      {"OFF", "DIRECT100", {"OFF", "DIRECT100", "External 100 MHz", {"External 100 MHz"}, "Locked", false, false, true, false}},
      {"OFF", "MISSING", {"OFF", "MISSING", "None", {}, "Unlocked", false, false, false, false}},
      {"FREE", "FREE", {"FREE", "FREE", "Free Running", {}, "Locked", false, false, false, false}},
      {"EXT", "OVENCOLD", {"EXT", "OVENCOLD", "None", {}, "Unlocked", false, false, false, false}},
      {"ODD", "INTLOCK", {"ODD", "INTLOCK", "Internal Reference", {}, "Locked", false, false, false, false}},
      {"AUTO", "WARMING", {"AUTO", "WARMING", "None", {}, "Unknown", false, false, false, false}},
  };
  for (const auto& c : cases) {
    ReferenceInfo expected = c.expected;
    // The oven flag does not follow from the two words, so it is set here to match the true passed
    // to the call.
    expected.oven_cold = true;
    EXPECT_EQ(build_reference_info(c.mode, c.status, true), expected) << c.mode << "/" << c.status;
  }
}

// The record is built from cached or supplied state, so it is available before the first
// synchronization and causes no traffic.
TEST_F(ShutdownAndStartup, ReferenceInfoFromStateAsksNothing) {
  EXPECT_EQ(controller->reference_info_from_state().selected_mode, "UNKNOWN");
  connect_and_sync();
  const ReferenceInfo info = controller->reference_info_from_state();
  EXPECT_EQ(info.selected_mode, "AUTO");
  EXPECT_EQ(info.active_source, "Internal Reference");
  EXPECT_EQ(info.oven_cold, false);
  // The changed copy shows that the overload uses the state it is given and not the cache. A
  // missing status becomes UNKNOWN.
  DeviceState other = *controller->state();
  other.reference_mode = "EXT";
  other.reference_status = std::nullopt;
  EXPECT_EQ(controller->reference_info_from_state(other).status, "UNKNOWN");
  EXPECT_TRUE(sent().empty());
}

// Startup needs a verified link and then adopts what the instrument reports, including an output
// that is already on.
TEST_F(ShutdownAndStartup, StartupOnlyReads) {
  expect_error<UnsafeStateError>([&] { controller->initialize_safe_startup(); },
                                 "A verified device connection is required");
  connect();
  instrument.answers["OUTP:STAT?"] = "ON";
  const DeviceState state = controller->initialize_safe_startup();
  EXPECT_EQ(state.rf_state, RFState::ON) << "the saved power-on state is respected";
  // The line was not cleared after connecting, so this also shows that connect() itself writes
  // nothing.
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(sink->contains(level_enum::info,
                             "Synchronizing startup state from saved hardware state; no RF/reference changes sent"));
}

// Runs the shutdown under worsening conditions and checks that each result claims just what was
// sent and confirmed.
TEST_F(ShutdownAndStartup, ShutdownReportsTruthfully) {
  connect_and_sync();
  // stop_sweep goes through the full sequence, RF off included. Both readbacks come after all four
  // writes, so the sweep and output states are confirmed at the end.
  EXPECT_EQ(controller->stop_sweep(), (ShutdownResult{true, true, true, true, true, true, std::nullopt}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"SWE:MODE OFF", "ABORT", "SWE:RESET", "OUTP:STAT OFF", "SWE:MODE?",
                                              "OUTP:STAT?"}));

  // The instrument keeps sweeping: not confirmed.
  instrument.hook = [](const std::string& command) -> std::optional<std::string> {
    if (command == "SWE:MODE?") return "SCAN";
    return std::nullopt;
  };
  // One flag differs from the clean run: the fifth, which stands for the sweep readback. The RF
  // state is confirmed independently of it.
  EXPECT_EQ(controller->attempt_safe_shutdown(), (ShutdownResult{true, true, true, true, false, true, std::nullopt}));
  instrument.hook = nullptr;

  // The RF-off write fails at the port.
  instrument.failing.insert("OUTP:STAT OFF");
  // The three writes before the failure still count as done. The RF-off write and both
  // confirmations are false, and the error text is returned in the result instead of being thrown.
  EXPECT_EQ(controller->attempt_safe_shutdown(),
            (ShutdownResult{true, true, true, false, false, false, std::string("Communication failed: Input/output error")}));
  EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
  // The failed write leaves open whether the output is on, so the cached value becomes UNKNOWN
  // instead of keeping the earlier OFF.
  EXPECT_EQ(controller->state()->rf_state, RFState::UNKNOWN);

  // On a link that is already down nothing is sent.
  line->clear();
  EXPECT_EQ(controller->attempt_safe_shutdown(),
            (ShutdownResult{false, false, false, false, false, false, std::string("Serial connection is unavailable")}));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(controller->communication_fault(), "Serial connection is unavailable");
}

// Without any connection the shutdown still returns a result with an error, and the controller
// ends in FAULT rather than staying disconnected.
TEST_F(ShutdownAndStartup, ShutdownOnANeverConnectedController) {
  const ShutdownResult result = controller->attempt_safe_shutdown();
  EXPECT_EQ(result.error, "Serial connection is unavailable");
  EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
}

// With the flag set, disconnect() runs the shutdown before closing and returns its result. Without
// the flag, or when already disconnected, it returns nullopt.
TEST_F(ShutdownAndStartup, DisconnectCanIncludeTheShutdown) {
  connect_and_sync();
  const auto result = controller->disconnect(true);
  // Stops the test if there is no result, because the next line dereferences it.
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->confirmed_rf_off);
  EXPECT_EQ(controller->connection_state(), ConnectionState::DISCONNECTED);
  EXPECT_FALSE(connection->available());
  EXPECT_TRUE(controller->identity()) << "kept until the next connect";
  line->clear();
  EXPECT_EQ(controller->disconnect(true), std::nullopt);
  EXPECT_TRUE(sent().empty());
  connect();
  EXPECT_EQ(controller->disconnect(), std::nullopt);
}

}  // namespace
}  // namespace zyl::instrument
