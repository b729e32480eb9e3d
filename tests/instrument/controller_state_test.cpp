/*
 * Checks how the controller parses answers, accepts or rejects an instrument, builds its cached
 * state and handles unit name, spur mode and buzzer. Connecting reads identity and limits only; a
 * synchronize call then creates the state, which smaller reads update in part. A timeout or
 * unusable answer during synchronization leads to FAULT, where the old record stays but RF and
 * sweep become UNKNOWN until a new connect succeeds. The fixture tests share a scripted
 * instrument, whose answers persist until changed while queued replies are used once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "instrument/controller_fixture.hpp"
#include "instrument/formatting.hpp"
#include "instrument/logging.hpp"

namespace zyl::instrument {
namespace {

using spdlog::level::level_enum;
using testing::ControllerFixture;
using testing::expect_error;
using testing::FakeInstrument;

using ControllerConnect = ControllerFixture;
using ControllerSync = ControllerFixture;
using ControllerUnitSettings = ControllerFixture;

// These helpers decide what is written to the wire and how answers are understood, so they are
// tested directly, without a controller.
TEST(AnswerParsing, FrequencyTextsAndStateWords) {
  // Hertz values are written without an exponent, with at most 12 decimals and no trailing zeros.
  // 1000000000.3 has no exact double; the nearest one shows as 1000000000.299999952316, and the
  // text keeps that instead of rounding it away.
  const std::pair<double, const char*> hz[] = {
      {22000000000.0, "22000000000"}, {1000000000.5, "1000000000.5"}, {0.0000001, "0.0000001"},
      {123456789.125, "123456789.125"}, {1e22, "10000000000000000000000"}, {20000000.0, "20000000"},
      {1000000000.3, "1000000000.299999952316"}};
  for (const auto& [value, text] : hz) EXPECT_EQ(format_hz(value), text);

  // Outer white space and letter case do not matter, but only known words count: "2" is UNKNOWN,
  // not ON, although it is a nonzero number.
  const std::pair<const char*, RFState> rf[] = {{"1", RFState::ON}, {" on\r", RFState::ON}, {"0", RFState::OFF},
                                                 {"off", RFState::OFF}, {"", RFState::UNKNOWN}, {"2", RFState::UNKNOWN}};
  for (const auto& [answer, state] : rf) EXPECT_EQ(parse_rf_state(answer), state) << answer;
  EXPECT_EQ(parse_sweep_state(std::nullopt), SweepState::UNKNOWN);
  // A scan mode only says that a sweep is set up, not that it runs, hence CONFIGURED; "1" is what
  // counts as ON.
  EXPECT_EQ(parse_sweep_state(std::string(" scan ")), SweepState::CONFIGURED);
  EXPECT_EQ(parse_sweep_state(std::string("1")), SweepState::ON);
  EXPECT_EQ(expected_reference_status(ReferenceMode::EXTERNAL_100_MHZ), "DIRECT100");
  // The internal mode has no single expected status word, so callers have to handle the missing
  // value.
  EXPECT_EQ(expected_reference_status(ReferenceMode::INTERNAL), std::nullopt);
  EXPECT_TRUE(trigger_settings(SweepTriggerMode::BUS_FULL).arm_only);
  EXPECT_FALSE(trigger_settings(SweepTriggerMode::INTERNAL).arm_only);
}

// Runs a controller on the built-in simulated instrument, with no serial port involved. The
// simulation answers queries but does not take over writes, so a change must be reported as
// unconfirmed rather than as done.
TEST(ControllerDryRun, VerifiesTheSimulatedInstrumentAndRefusesUnconfirmedWrites) {
  auto [logger, sink] = testing::capture_logger();
  auto clock = std::make_shared<sim::FakeClock>();
  // The first argument selects the dry run; no port opener is needed, so null is passed for it.
  auto connection = std::make_shared<ZYLConnection>(true, logger, nullptr, clock);
  ZYL7000Controller controller(connection, logger);
  const DeviceIdentity identity = controller.connect();
  EXPECT_EQ(identity, (DeviceIdentity{"Oltrana", "ZYL-7220", "4455", "V8.41", 6, std::string("260624")}));
  EXPECT_EQ(connection->port(), "dry-run://ZYL-7220");
  const auto caps = *controller.capabilities();
  EXPECT_EQ(caps.minimum_frequency_hz, 20000000);
  EXPECT_EQ(caps.maximum_frequency_hz, 22000000000);
  EXPECT_EQ(caps.queried_minimum_power_dbm, -45.0);
  EXPECT_EQ(caps.queried_maximum_power_dbm, 15.0);
  // Connecting alone creates no state; it has to come from a synchronize call.
  EXPECT_EQ(controller.state(), std::nullopt);
  EXPECT_TRUE(sink->contains(level_enum::info, "Verified ZYL-7220 serial=4455 firmware=V8.41 revision=6"));

  const DeviceState state = controller.synchronize_state();
  EXPECT_EQ(state.frequency_hz, 1e9);
  EXPECT_EQ(state.power_dbm, -10.0);
  EXPECT_EQ(state.rf_state, RFState::OFF);
  EXPECT_TRUE(state.phase_supported);
  EXPECT_EQ(state.phase_enabled, false);
  EXPECT_EQ(state.phase_degrees, 0.0);
  EXPECT_EQ(state.temperature_c, 40.0);
  EXPECT_EQ(state.supply_voltage_v, 5.02);
  EXPECT_EQ(state.reference_mode, "AUTO");
  EXPECT_EQ(state.reference_status, "INTLOCK");
  EXPECT_EQ(state.reference_oven_cold, false);
  EXPECT_EQ(state.sweep_state, SweepState::OFF);
  EXPECT_EQ(state.sweep_points, 101);
  EXPECT_EQ(state.sweep_continuous, false);
  EXPECT_EQ(state.rf_off_at_sweep_end, true);
  EXPECT_EQ(state.list_size, 0);
  EXPECT_TRUE(sink->contains(level_enum::info,
                             "State synchronized: RF=off sweep=off frequency=1000000000.0Hz power=-10.0dBm"));

  EXPECT_TRUE(controller.rf_safety_issues().empty());
  EXPECT_EQ(controller.get_unit_name(), "");
  EXPECT_EQ(controller.get_buzzer_enabled(), std::nullopt);
  // The simulation goes on answering 1 GHz, so the readback check fails. A dry run can therefore
  // not pass for a successful change.
  expect_error<CommandVerificationError>([&] { controller.set_frequency_hz(2e9); },
                                         "Frequency readback 1e+09 Hz does not match requested value 2e+09 Hz");
  // The cache follows the instrument, not the request, after a failed confirmation.
  EXPECT_EQ(controller.state()->frequency_hz, 1e9);
}

TEST_F(ControllerConnect, ReadsOnlyIdentityAndLimitsInOrder) {
  EXPECT_EQ(controller->connection_state(), ConnectionState::DISCONNECTED);
  connect();
  EXPECT_EQ(controller->connection_state(), ConnectionState::VERIFIED);
  // Connecting sends queries only and changes nothing on the instrument. The identity comes first,
  // so that a foreign device can be turned away before its limits are read.
  EXPECT_EQ(sent(), (std::vector<std::string>{"*IDN?", "*REV?", "*DATE?", "FREQ:MIN?", "FREQ:MAX?", "POWER:MIN?",
                                              "POWER:MAX?"}));
  // A second connect is refused while the first is in force; from FAULT it is allowed, as other
  // tests here rely on.
  expect_error<CommunicationError>([&] { connect(); }, "Controller is already connected or connecting");
}

struct RejectionCase {
  std::map<std::string, std::string> answers;
  std::string message;
  bool unsupported;  // UnsupportedDeviceError itself, else DeviceNotFoundError
};

// A device that answers properly but is not supported raises UnsupportedDeviceError with the plain
// reason. Other failures are wrapped into DeviceNotFoundError behind a common prefix. Both must
// close the port and leave no identity behind.
TEST_F(ControllerConnect, RejectsUnsupportedOrMalformedInstruments) {
  const std::string none = "No verified supported ZYL-7000 device found: ";
  // The two limit checks differ: a minimum of 0, or a maximum equal to the 20 MHz minimum, is
  // invalid in itself, while 5 MHz or 25 GHz is well formed but contradicts the model. "1e999"
  // exceeds the range of a double and ends up in the second group too.
  const RejectionCase cases[] = {
      {{{"*IDN?", "Oltrana,ZYL-7220,4455"}}, "Malformed *IDN? response: 'Oltrana,ZYL-7220,4455'", true},
      {{{"*IDN?", "Oltrana,ZYL-7220,4455,V8.41,"}}, "Malformed *IDN? response: 'Oltrana,ZYL-7220,4455,V8.41,'", true},
      {{{"*IDN?", "oltrana,ZYL-7220,4455,V8.41"}}, "Unsupported manufacturer: 'oltrana'", true},
      {{{"*IDN?", "Oltrana,ZYL-7330,1,V1"}}, "Unsupported model: 'ZYL-7330'", true},
      {{{"*IDN?", "Oltrana,zyl-7220,1,V1"}}, "Unsupported model: 'zyl-7220'", true},
      {{{"*IDN?", "Oltrana,ZYL-7420,1,V1"}, {"*REV?", "Rev 7"}, {"FREQ:MIN?", "100000000HZ"}},
       "Unsupported ZYL-7420 hardware revision 7; expected 8\u2013100", true},
      {{{"*REV?", "Rev 101"}}, "Unsupported ZYL-7220 hardware revision 101; expected 6\u2013100", true},
      {{{"*REV?", "Rev -1"}}, "Invalid hardware revision: 'Rev -1'", true},
      {{{"FREQ:MAX?", "25000000000HZ"}}, "Live frequency limits are inconsistent with the supported model profile",
       true},
      {{{"FREQ:MIN?", "5000000HZ"}}, "Live frequency limits are inconsistent with the supported model profile", true},
      {{{"FREQ:MIN?", "0HZ"}}, none + "Invalid live frequency limits returned by device", false},
      {{{"FREQ:MAX?", "20000000HZ"}}, none + "Invalid live frequency limits returned by device", false},
      {{{"FREQ:MAX?", "1e999"}}, "Live frequency limits are inconsistent with the supported model profile", true},
      {{{"POWER:MIN?", "20"}, {"POWER:MAX?", "10"}}, none + "Invalid live power limits returned by device", false},
      {{{"*REV?", "[BADCOMMAND]"}}, none + "Device rejected command: *REV?", false},
      {{{"FREQ:MIN?", "n/a"}}, none + "No numeric value in response: 'n/a'", false},
      {{{"*IDN?", FakeInstrument::TIMEOUT}}, none + "Timed out waiting for response to *IDN?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeInstrument scripted;
    // Only the named answers change, so a row fails for its own reason and not because of an
    // incomplete instrument.
    for (const auto& [query, answer] : c.answers) scripted.answers[query] = answer;
    scripted.attach(*line);
    // The count is taken before connecting because the line is shared by all rows; the check below
    // then demands exactly one more close.
    const int closes_before = line->closes;
    try {
      connect();
      ADD_FAILURE() << "accepted";
    } catch (const UnsupportedDeviceError& error) {
      EXPECT_TRUE(c.unsupported);
      EXPECT_EQ(error.what(), c.message);
    } catch (const DeviceNotFoundError& error) {
      EXPECT_FALSE(c.unsupported);
      EXPECT_EQ(error.what(), c.message);
    }
    // The next row connects straight from this FAULT state, so no disconnect is needed between
    // rows.
    EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
    EXPECT_FALSE(connection->available());
    EXPECT_EQ(line->closes, closes_before + 1);
    EXPECT_EQ(controller->identity(), std::nullopt);
    EXPECT_TRUE(sink->contains_prefix(level_enum::warn, "Rejected candidate /dev/ttyFAKE0: "));
  }
}

TEST_F(ControllerConnect, AcceptsLooseMakerAndCapsTheMaximum) {
  // The identity fields may have blanks around them, and the maker's name may have further words
  // after the brand.
  instrument.answers["*IDN?"] = "Oltrana Instruments GmbH , ZYL-7220 , 77 , V9.0";
  // 24.5 GHz is tolerated but capped at the model's 22 GHz, whereas the 25 GHz in the rejection
  // table above is refused.
  instrument.answers["FREQ:MAX?"] = "24500000000HZ";
  // Only the whole number of the revision counts, so 6.5 is taken as 6, the lowest revision
  // accepted for this model.
  instrument.answers["*REV?"] = "Rev 6.5";
  const auto identity = controller->connect(std::string(PORT));
  EXPECT_EQ(identity.brand, "Oltrana Instruments GmbH");
  EXPECT_EQ(identity.serial_number, "77");
  EXPECT_EQ(identity.hardware_revision, 6);
  EXPECT_EQ(controller->capabilities()->maximum_frequency_hz, 22000000000);
}

// The calibration date is optional: a rejected query or an implausible text leaves it without a
// value, and the connection still succeeds.
TEST_F(ControllerConnect, CalibrationDateOnlyWhenPlausible) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"260624", "260624"}, {"[BADCOMMAND]", std::nullopt}, {"Bad date", std::nullopt}, {"", std::nullopt}};
  for (const auto& [answer, expected] : cases) {
    instrument.answers["*DATE?"] = answer;
    connect();
    EXPECT_EQ(controller->identity()->calibration_date, expected) << answer;
    controller->disconnect();
  }
  EXPECT_TRUE(sink->contains(level_enum::info, "Calibration-date query is not supported"));
}

// With no port named, connect() walks through the candidates until one verifies. The first here
// cannot be opened, the second opens but is no instrument, and the third is accepted.
TEST_F(ControllerConnect, TriesEveryCandidateInOrder) {
  // The path does not exist, so the function beside it is the only source of candidates and ports
  // of the test machine do not interfere.
  connection->set_discovery_sources("/nonexistent/by-id", [] {
    return std::vector<std::string>{"/dev/ttyBROKEN", "/dev/ttyOTHER", "/dev/ttyZYL"};
  });
  auto base = testing::fake_opener(line);
  auto other_line = std::make_shared<testing::FakeLine>();
  // Whatever is sent, this device answers the same text, so it already fails at the identity
  // query.
  other_line->device = [](const std::string&) { return std::string("GARBAGE\n"); };
  auto other = testing::fake_opener(other_line);
  auto routed = std::make_shared<ZYLConnection>(
      false, logger,
      [&](const SerialSettings& settings) -> std::unique_ptr<SerialPort> {
        // A port that cannot be opened must count as one rejected candidate and not end the
        // search.
        if (settings.port == "/dev/ttyBROKEN") throw SerialPortError("Permission denied");
        if (settings.port == "/dev/ttyOTHER") return other(settings);
        return base(settings);
      },
      clock);
  routed->set_discovery_sources("/nonexistent/by-id", [] {
    return std::vector<std::string>{"/dev/ttyBROKEN", "/dev/ttyOTHER", "/dev/ttyZYL"};
  });
  ZYL7000Controller routed_controller(routed, logger);
  EXPECT_EQ(routed_controller.connect().model, "ZYL-7220");
  EXPECT_EQ(routed->port(), "/dev/ttyZYL");
  EXPECT_TRUE(sink->contains(level_enum::warn, "Rejected candidate /dev/ttyBROKEN: Unable to open /dev/ttyBROKEN: Permission denied"));
  // The log is the only place where the reasons for skipped ports show up once a later candidate
  // has succeeded.
  EXPECT_TRUE(sink->contains(level_enum::warn, "Rejected candidate /dev/ttyOTHER: Malformed *IDN? response: 'GARBAGE'"));

  // Nothing to try: the state is left alone.
  connection->set_discovery_sources("/nonexistent/by-id", [] { return std::vector<std::string>{}; });
  expect_error<DeviceNotFoundError>([&] { controller->connect(); }, "No serial-port candidates were found");
  // With no candidate nothing was attempted, so this is not a FAULT.
  EXPECT_EQ(controller->connection_state(), ConnectionState::DISCONNECTED);
  expect_error<DeviceNotFoundError>([&] { controller->connect(std::string()); },
                                    "No serial-port candidates were found");
}

// Fixes the order of the full read and the treatment of answers that are missing or unclear. An
// unsupported optional query leaves its field without a value and does not fail the read.
TEST_F(ControllerSync, ReadsEveryFieldInOrderAndSkipsPhaseWhenUnsupported) {
  connect();
  line->clear();
  instrument.answers.erase("PHASE:MODE?");
  // A nonzero number counts as true for this setting, so 2 means continuous.
  instrument.answers["INIT:CONT?"] = "2";
  instrument.answers["SYSREF COLD?"] = "maybe";
  // The answer tells the state of RF at the end of the sweep, while the field says whether RF goes
  // off. "on" therefore becomes false.
  instrument.answers["SWE:ENDRFO?"] = "on";
  instrument.answers.erase("LIST:SIZE?");
  const DeviceState state = controller->synchronize_state();
  // PHASE? is absent because PHASE:MODE? was rejected; asking for an angle would be pointless on a
  // unit without phase control.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "FREQ:CW?", "POWER?", "OUTP:STAT?", "PHASE:MODE?", "*TEMPC?", "*SYSVOLTS?", "SYSREF?",
                        "SYSREF STATUS?", "SYSREF COLD?", "SWE:MODE?", "FREQ:START?", "FREQ:STOP?", "SWE:POINTS?",
                        "SWE:DWELL?", "INIT:CONT?", "LIST:DIR?", "TRIG?", "INIT:STEPMODE?", "SWE:ENDRFO?",
                        "SWE:INDEX?", "LIST:SIZE?"}));
  EXPECT_FALSE(state.phase_supported);
  EXPECT_EQ(state.phase_enabled, std::nullopt);
  EXPECT_EQ(state.phase_degrees, std::nullopt);
  EXPECT_EQ(state.sweep_continuous, true);
  EXPECT_EQ(state.reference_oven_cold, std::nullopt);
  EXPECT_EQ(state.rf_off_at_sweep_end, false);
  EXPECT_EQ(state.list_size, std::nullopt);
  EXPECT_TRUE(sink->contains(level_enum::info, "Optional command is unsupported: PHASE:MODE?"));
  EXPECT_EQ(controller->state(), state);
}

// SCAN and LIST cannot tell a waiting sweep from a running one, so the new state also depends on
// the previous one.
TEST_F(ControllerSync, SweepStateRule) {
  connect();
  // The order of the rows matters: "1" leads to ON, and a SCAN read directly after it would stay
  // ON instead of becoming CONFIGURED. The rows after it are ones that do not depend on the
  // previous state.
  const std::pair<std::string, SweepState> fresh_cases[] = {
      {"OFF", SweepState::OFF}, {"0", SweepState::OFF}, {"SCAN", SweepState::CONFIGURED},
      {"list", SweepState::CONFIGURED}, {"1", SweepState::ON}, {"[BADCOMMAND]", SweepState::UNKNOWN},
      {"WHAT", SweepState::UNKNOWN}};
  for (const auto& [answer, expected] : fresh_cases) {
    instrument.answers["SWE:MODE?"] = answer;
    EXPECT_EQ(controller->synchronize_state().sweep_state, expected) << answer;
  }
  // A previously configured sweep stays configured; a started one stays on.
  instrument.answers["SWE:MODE?"] = "SCAN";
  controller->synchronize_state();
  EXPECT_EQ(controller->synchronize_state().sweep_state, SweepState::CONFIGURED);
  instrument.answers["SWE:MODE?"] = "ON";
  controller->synchronize_state();
  instrument.answers["SWE:MODE?"] = "SCAN";
  // The previous ON is carried over because SCAN alone does not say that the sweep has stopped.
  // The core read follows the same rule.
  EXPECT_EQ(controller->synchronize_state().sweep_state, SweepState::ON);
  EXPECT_EQ(controller->synchronize_core_state().sweep_state, SweepState::ON);
  instrument.answers["SWE:MODE?"] = "0";
  // An explicit off answer ends the carried-over ON.
  EXPECT_EQ(controller->synchronize_core_state().sweep_state, SweepState::OFF);
}

TEST_F(ControllerSync, TimeOutPutsTheControllerIntoFault) {
  connect_and_sync();
  // Queued after the first synchronization, so the timeout strikes in the middle of the next full
  // read, when earlier fields have already been answered.
  instrument.queued["*SYSVOLTS?"] = {FakeInstrument::TIMEOUT};
  EXPECT_THROW(controller->synchronize_state(), CommandTimeoutError);
  EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
  EXPECT_EQ(controller->communication_fault(), "Timed out waiting for response to *SYSVOLTS?");
  const auto state = controller->state();
  ASSERT_TRUE(state);
  // RF and sweep are what safety decisions rest on, so after a lost answer they must not keep
  // their last known values.
  EXPECT_EQ(state->rf_state, RFState::UNKNOWN);
  EXPECT_EQ(state->sweep_state, SweepState::UNKNOWN);
  EXPECT_EQ(state->frequency_hz, 1e9) << "the old record stays";
  EXPECT_TRUE(sink->contains(level_enum::err, "Controller entered fault state: Timed out waiting for response to *SYSVOLTS?"));
  // FAULT is not left by trying again; only a new connect clears it.
  expect_error<UnsafeStateError>([&] { controller->synchronize_state(); }, "A verified device connection is required");
  const auto issues = controller->rf_safety_issues();
  // At least three, because the now unknown RF and sweep values may add further issues. The link
  // problems checked below come first in the list.
  ASSERT_GE(issues.size(), 3u);
  EXPECT_EQ(issues[0], "device connection is not verified");
  EXPECT_EQ(issues[1], "serial communication is unavailable");
  EXPECT_EQ(issues[2], "communication fault: Timed out waiting for response to *SYSVOLTS?");

  // Connecting again recovers.
  connect();
  EXPECT_EQ(controller->connection_state(), ConnectionState::VERIFIED);
  // The old record survives the fault but not the reconnect, so a new synchronize call is needed
  // before the state can be used.
  EXPECT_EQ(controller->state(), std::nullopt);
  EXPECT_EQ(controller->communication_fault(), std::nullopt);
}

// A rejected mandatory query, a text without a number and a number too large for a count all end
// in FAULT, each with its own message.
TEST_F(ControllerSync, BadAnswersAreFaultsOfTheDocumentedKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"FREQ:CW?", "No numeric value in response: 'garbage'"},
      {"POWER?", "No numeric value in response: 'garbage'"},
      {"OUTP:STAT?", "Device rejected command: OUTP:STAT?"},
      {"SWE:POINTS?", "Numeric value out of range in response: '1e400'"},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(query);
    connect_and_sync();
    // Picks the bad reply that belongs to the query: a rejection for the RF state, an oversized
    // number for the sweep points and plain text for the others.
    instrument.queued[query] = {query == "OUTP:STAT?" ? "[BADCOMMAND]" : query == "SWE:POINTS?" ? "1e400" : "garbage"};
    expect_error<CommunicationError>([&] { controller->synchronize_state(); }, message);
    EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
    EXPECT_TRUE(connection->available()) << "a bad answer does not close the link";
    // Connecting again recovers without an explicit disconnect.
    connect();
    EXPECT_EQ(controller->connection_state(), ConnectionState::VERIFIED);
    // The row has ended with a working connection, and connecting on top of that would be refused
    // in the next pass.
    controller->disconnect();
  }
}

// Oversized answers must come out as an ordinary failure or an unusable value, whatever their
// length.
TEST_F(ControllerSync, HugeAnswersNeverCrash) {
  connect_and_sync();
  // A number of 100000 digits overflows to infinity instead of failing, and so does the power of
  // 10 to the 400th. The read therefore gets as far as the temperature, whose text contains no
  // number.
  instrument.queued["FREQ:CW?"] = {std::string(100000, '9') + "HZ"};
  instrument.queued["POWER?"] = {"1" + std::string(400, '0') + "dBm"};
  instrument.queued["*TEMPC?"] = {std::string(200000, 'x')};
  expect_error<CommunicationError>([&] { controller->synchronize_state(); },
                                   "No numeric value in response: '" + std::string(200000, 'x') + "'");
  // The failed read left the controller in FAULT, which a new connect clears. The queued frequency
  // and power replies are used up by then.
  connect_and_sync();
  instrument.queued["FREQ:CW?"] = {std::string(100000, '9') + "HZ"};
  // The byte 0x7F still belongs to ASCII, so the answer is not treated as garbled; it is simply no
  // known sweep word.
  instrument.queued["SWE:MODE?"] = {std::string(50000, '\x7f')};
  const DeviceState state = controller->synchronize_state();
  EXPECT_TRUE(std::isinf(state.frequency_hz));
  EXPECT_EQ(state.sweep_state, SweepState::UNKNOWN);
  // An unusable stored frequency is a safety issue, not a crash.
  const auto issues = controller->rf_safety_issues();
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues[0], "Frequency inf Hz is outside the verified range 2e+07\u20132.2e+10 Hz for ZYL-7220");
}

// The reader checks no values. It exists to overlap with the worker, so that a missing lock can
// show up as a crash or in a thread checker.
TEST_F(ControllerSync, StateCanBeReadWhileAnotherThreadWorks) {
  connect_and_sync();
  // Atomic, because the reader polls it while the main thread sets it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)controller->state();
      (void)controller->connection_state();
      (void)controller->communication_fault();
      (void)controller->rf_safety_issues();
      (void)controller->reference_info_from_state();
    }
  });
  // The frequency moves by 1 Hz per round, so the cached state really changes under the reader's
  // eyes.
  for (int i = 0; i < 20; ++i) {
    controller->synchronize_core_state();
    controller->set_frequency_hz(1e9 + i);
  }
  // The switch to FAULT has to be guarded as well, so it is provoked while the reader is still
  // running.
  instrument.queued["POWER?"] = {FakeInstrument::TIMEOUT};
  // An EXPECT and not an ASSERT: returning from here would destroy a thread that has not been
  // joined, which ends the whole program.
  EXPECT_THROW(controller->synchronize_core_state(), CommandTimeoutError);
  // Must come before join(), otherwise the reader would loop for good and join() would not return.
  done = true;
  reader.join();
  EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
}

TEST(HardwareLogger, OneSharedLoggerNamedHardwareV2) {
  const auto logger = hardware_logger();
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger->name(), "hardware_v2");
  // Repeated calls return the same object, so all users write to the same sinks.
  EXPECT_EQ(hardware_logger(), logger);
  // The logger is also registered with spdlog, so other code can find it by name.
  EXPECT_EQ(spdlog::get("hardware_v2"), logger);
  // Classes given no logger use it.
  ZYLConnection connection(true);
  EXPECT_EQ(connection.logger(), logger);
  EXPECT_EQ(ZYL7000Controller(std::make_shared<ZYLConnection>(true)).logger(), logger);
}

// Compares the full, core, reference and sweep reads: a smaller read refreshes its own fields and
// leaves the rest of the record as it was.
TEST_F(ControllerSync, SmallerReadsTouchOnlyTheirFields) {
  connect();
  // With no state yet, the core read is a full read.
  controller->synchronize_core_state();
  // Connecting sends 7 queries and the full read 22: the 21 listed in the full-read test above
  // plus PHASE?, which is asked here because phase is supported.
  EXPECT_EQ(sent().size(), 7u + 22u);
  line->clear();

  instrument.answers["FREQ:CW?"] = "1500000000HZ";
  instrument.answers["PHASE:MODE?"] = "ON";
  instrument.answers["PHASE?"] = "45";
  instrument.answers["SYSREF?"] = "EXT";
  instrument.answers["SYSREF STATUS?"] = "EXTLOCK";
  instrument.answers["SYSREF COLD?"] = "1";
  // Changed on purpose without being read: the core result must still show the 101 points of the
  // first read.
  instrument.answers["SWE:POINTS?"] = "7";
  const DeviceState core = controller->synchronize_core_state();
  EXPECT_EQ(sent(), (std::vector<std::string>{"FREQ:CW?", "POWER?", "OUTP:STAT?", "PHASE:MODE?", "PHASE?", "SYSREF?",
                                              "SYSREF STATUS?", "SYSREF COLD?", "SWE:MODE?"}));
  EXPECT_EQ(core.frequency_hz, 1.5e9);
  EXPECT_EQ(core.phase_enabled, true);
  EXPECT_EQ(core.phase_degrees, 45.0);
  EXPECT_EQ(core.reference_mode, "EXT");
  EXPECT_EQ(core.reference_oven_cold, true);
  EXPECT_EQ(core.sweep_points, 101) << "not part of the core read";

  // Rejected reference answers keep the old values.
  line->clear();
  sink->clear();
  // An unsupported mode query and an unreadable oven answer keep the previous EXT and true.
  // MISSING, in contrast, is a valid status and replaces the old one.
  instrument.answers.erase("SYSREF?");
  instrument.answers["SYSREF STATUS?"] = "MISSING";
  instrument.answers["SYSREF COLD?"] = "?";
  const DeviceState reference = controller->synchronize_reference_state();
  EXPECT_EQ(sent(), (std::vector<std::string>{"SYSREF?", "SYSREF STATUS?", "SYSREF COLD?"}));
  EXPECT_EQ(reference.reference_mode, "EXT");
  EXPECT_EQ(reference.reference_status, "MISSING");
  EXPECT_EQ(reference.reference_oven_cold, true);
  EXPECT_TRUE(sink->contains(level_enum::debug, "SCPI >> SYSREF STATUS?"));

  line->clear();
  instrument.answers["SWE:INDEX?"] = "12";
  instrument.answers["OUTP:STAT?"] = "1";
  EXPECT_EQ(controller->read_sweep_index(), 12);
  // Reads the sweep position and the RF state in one call, so the two belong to the same moment as
  // nearly as the link allows.
  EXPECT_EQ(controller->read_sweep_activity(), std::make_pair(std::optional<std::int64_t>(12), RFState::ON));
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_EQ(controller->state()->sweep_index, 12);
  EXPECT_EQ(controller->state()->rf_state, RFState::ON);
  instrument.answers.erase("SWE:INDEX?");
  // An unsupported index query yields no value and no fault, as the reads that follow still work.
  EXPECT_EQ(controller->read_sweep_index(), std::nullopt);
  instrument.queued["OUTP:STAT?"] = {FakeInstrument::TIMEOUT};
  // A timeout is different from an unsupported query: it puts the controller into FAULT even in
  // this small read.
  EXPECT_THROW(controller->read_sweep_activity(), CommandTimeoutError);
  EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
}

TEST_F(ControllerSync, OperationsDemandAVerifiedOpenLink) {
  expect_error<UnsafeStateError>([&] { controller->synchronize_core_state(); },
                                 "A verified device connection is required");
  expect_error<UnsafeStateError>([&] { controller->read_sweep_index(); }, "A verified device connection is required");
  expect_error<UnsafeStateError>([&] { controller->get_unit_name(); }, "A verified device connection is required");
  connect();
  // The port is closed behind the controller's back. The refusal is now a CommunicationError about
  // the link, no longer the UnsafeStateError for a missing verification.
  connection->disconnect();
  expect_error<CommunicationError>([&] { controller->synchronize_state(); }, "Serial communication is unavailable");
  expect_error<CommunicationError>([&] { controller->save_state(); }, "Serial communication is unavailable");
}

// A name is trimmed, inner runs of blanks are reduced to one, and the cleaned text is what gets
// sent, compared and returned.
TEST_F(ControllerUnitSettings, UnitName) {
  connect();
  EXPECT_EQ(controller->get_unit_name(), "") << "unsupported";
  // Adding the answer makes the query known to the fake, which turns the unsupported feature into
  // a supported one.
  instrument.answers["*UNITNAME?"] = "";
  EXPECT_EQ(controller->set_unit_name("  Bench   unit  3 "), "Bench unit 3");
  EXPECT_TRUE(was_sent("*UNITNAME Bench unit 3"));

  line->clear();
  expect_error<ZYLError>([&] { controller->set_unit_name(std::string(33, 'x')); },
                         "Custom name must be 32 characters or fewer");
  EXPECT_TRUE(sent().empty());
  // The raw text has 34 characters, but trimming leaves 32, exactly the limit.
  EXPECT_EQ(controller->set_unit_name(" " + std::string(32, 'y') + " "), std::string(32, 'y'));

  instrument.hook = [](const std::string& command) -> std::optional<std::string> {
    if (command == "*UNITNAME?") return "Other";
    return std::nullopt;
  };
  expect_error<CommandVerificationError>([&] { controller->set_unit_name("Mine"); },
                                         "Unit name readback 'Other' does not match requested 'Mine'");
  // The accented letter takes two bytes outside ASCII. This is refused with std::invalid_argument,
  // not ZYLError, so a handler for ZYLError alone would miss it.
  expect_error<std::invalid_argument>([&] { controller->set_unit_name("Caf\xC3\xA9"); },
                                      "A command may only contain ASCII characters");
}

// The name travels unquoted in one command line. White space of any kind is
// collapsed first, so tabs and line breaks between words become one blank;
// what would still end the command, start another or corrupt the line is
// refused before anything is written.
TEST_F(ControllerUnitSettings, UnitNameWhiteSpaceCollapsesAndWhatTheLineCannotCarryIsRefusedUnsent) {
  connect();
  instrument.answers["*UNITNAME?"] = "";
  // The byte 0x1F also counts as white space here, although the C function isspace() does not
  // include it.
  const std::pair<std::string, std::string> kept[] = {
      {"Tab\tinside", "Tab inside"},
      {"Line\nbreak", "Line break"},
      {"Carriage\r\nreturn", "Carriage return"},
      {"\tBench \t\v\f 7\r\n", "Bench 7"},
      {"Unit\x1Fsep", "Unit sep"},
      {"  many    blanks  ", "many blanks"},
      // The limit counts the cleaned name: four tabs are one blank.
      {std::string(16, 'a') + "\t\t\t\t" + std::string(15, 'b'), std::string(16, 'a') + " " + std::string(15, 'b')},
      {"R&D <b>lab</b> 'A'", "R&D <b>lab</b> 'A'"},
      {"\"quoted\" (2) @#+_-.", "\"quoted\" (2) @#+_-."},
  };
  for (const auto& [name, clean] : kept) {
    line->clear();
    EXPECT_EQ(controller->set_unit_name(name), clean) << quote_repr(name);
    // Exactly two lines, the command and its readback, prove that no part of the name was sent as
    // a command of its own.
    EXPECT_EQ(sent(), (std::vector<std::string>{"*UNITNAME " + clean, "*UNITNAME?"})) << quote_repr(name);
  }
  // The explicit length of 5 keeps the NUL inside the string; built from the bare literal, it
  // would end before the NUL and be a valid name.
  const std::string refused[] = {
      "Lab;*RST", "Lab 1;", ";", "Tab\t;next", "Bell\a", std::string("Nul\0x", 5), "Del\x7F", "Esc\x1B[2J",
  };
  for (const auto& name : refused) {
    line->clear();
    expect_error<ZYLError>([&] { controller->set_unit_name(name); },
                           "Custom name may not contain ';' or control characters");
    EXPECT_TRUE(sent().empty()) << quote_repr(name);
  }
}

TEST_F(ControllerUnitSettings, SpurMode) {
  connect();
  // Firmware without spur mode: no mode for those who can do without one.
  EXPECT_EQ(controller->read_spur_mode(), std::nullopt);
  // Both readers send the same query, but for firmware without it get_spur_mode() throws where
  // read_spur_mode() returns no value.
  expect_error<ZYLError>([&] { controller->get_spur_mode(); }, "Device mode is not supported by this firmware");
  const std::pair<std::string, std::string> bad[] = {
      {"7", "Unsupported device mode response: '7'"},
      {"", "Invalid device mode response: ''"},
      {"x2", "Invalid device mode response: 'x2'"},
  };
  for (const auto& [answer, message] : bad) {
    instrument.answers["SPURMODE?"] = answer;
    expect_error<ZYLError>([&] { controller->get_spur_mode(); }, message);
    // Once the firmware does answer, a bad answer is an error for both readers. It does not fault
    // the controller, as the following rows run on the same connection.
    expect_error<ZYLError>([&] { controller->read_spur_mode(); }, message);
  }
  instrument.answers["SPURMODE?"] = "2 (low spur)";
  // Only the number at the start counts and the text after it is ignored; "x2" above fails because
  // it does not begin with a digit.
  EXPECT_EQ(controller->get_spur_mode(), 2);

  line->clear();
  expect_error<ZYLError>([&] { controller->set_spur_mode(4); }, "Device mode must be 0, 1, 2, or 3");
  expect_error<ZYLError>([&] { controller->set_spur_mode(-1); }, "Device mode must be 0, 1, 2, or 3");
  // The range from 0 to 3 is checked first, so an invalid mode does not reach the instrument.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(controller->set_spur_mode(3), 3);
  EXPECT_EQ(sent(), (std::vector<std::string>{"SPURMODE 3", "SPURMODE?"}));
  instrument.apply_writes = false;
  // The mode 3 confirmed above is still in place, because the instrument no longer applies writes.
  expect_error<CommandVerificationError>([&] { controller->set_spur_mode(1); },
                                         "Device mode readback 3 does not match requested 1");
}

// Covers the buzzer with and without readback support. The support is found out by asking, and the
// finding holds until the controller is connected again.
TEST_F(ControllerUnitSettings, BuzzerAndStateSave) {
  connect();
  // Numbers and words are both understood, and the word may stand inside a longer answer such as
  // "buzzer=off".
  const std::pair<std::string, std::optional<bool>> answers[] = {
      {"BUZZER ON", true}, {"1", true}, {"enabled", true}, {"buzzer=off", false}, {"0", false}, {"??", std::nullopt}, {"", std::nullopt}};
  for (const auto& [answer, expected] : answers) {
    instrument.answers["*BUZZER?"] = answer;
    if (expected) {
      EXPECT_EQ(controller->get_buzzer_enabled(), expected) << answer;
    } else {
      // An unreadable answer is an error of this call only; the connection stays usable, so the
      // loop goes on without reconnecting.
      expect_error<ZYLError>([&] { controller->get_buzzer_enabled(); },
                             "Invalid buzzer state response: '" + answer + "'");
    }
  }
  instrument.answers["*BUZZER?"] = "OFF";
  EXPECT_TRUE(controller->set_buzzer_enabled(true));
  EXPECT_TRUE(sink->contains(level_enum::info, "Buzzer command verified: True"));
  instrument.apply_writes = false;
  // ON is what the previous call confirmed, so the ignored write shows up as a contradiction.
  expect_error<CommandVerificationError>([&] { controller->set_buzzer_enabled(false); },
                                         "Buzzer readback ON does not match requested OFF");

  // Without readback support: asked once per connection.
  controller->disconnect();
  // With the entry gone, the fake rejects the query. The reconnect below is needed so that the
  // controller asks afresh whether readback is supported.
  instrument.answers.erase("*BUZZER?");
  connect();
  line->clear();
  EXPECT_EQ(controller->get_buzzer_enabled(), std::nullopt);
  EXPECT_EQ(controller->get_buzzer_enabled(), std::nullopt);
  // The second call sent nothing: the first rejection is remembered.
  EXPECT_EQ(sent(), std::vector<std::string>{"*BUZZER?"});
  // Without readback the returned value is merely the one requested. The log therefore says "sent"
  // and not "verified".
  EXPECT_FALSE(controller->set_buzzer_enabled(false));
  EXPECT_EQ(sent(), (std::vector<std::string>{"*BUZZER?", "*BUZZER OFF"}));
  EXPECT_TRUE(sink->contains(level_enum::info, "Buzzer command sent without readback support: False"));

  // Saving has no readback; the instrument's own reply is passed back to the caller.
  EXPECT_EQ(controller->save_state(), "ok");
  EXPECT_EQ(sent().back(), "*SAVESTATE");
  EXPECT_TRUE(sink->contains(level_enum::info, "Device state save command sent"));
}

}  // namespace
}  // namespace zyl::instrument
