/*
 * Checks how sweeps are validated, configured, started, triggered and stopped against a scripted
 * instrument. A configure call validates its arguments, asks the device whether RF and sweep allow
 * a change, writes the settings, reads them back and only then updates the record. A start call
 * reads the device again and refuses with a list of issues, or starts an internal sweep and merely
 * arms a bus one. A start that fails after sending its command runs the safe shutdown. Tests must
 * therefore connect and synchronise, then configure, then start, with RF confirmed OFF before each
 * configuration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "instrument/controller_fixture.hpp"

namespace zyl::instrument {
namespace {

using spdlog::level::level_enum;
using testing::ControllerFixture;
using testing::expect_error;
using testing::FakeInstrument;

using SweepValidation = ControllerFixture;
using SweepConfiguration = ControllerFixture;
using SweepRun = ControllerFixture;

// One readback for each of the ten settings, in the same order as the writes. A setting added to
// the configuration needs its query here too, or the exact comparison of sent commands fails.
const std::vector<std::string> FREQUENCY_SWEEP_READBACKS{
    "SWE:MODE?", "FREQ:START?", "FREQ:STOP?", "SWE:POINTS?", "SWE:ENDRFO?",
    "SWE:DWELL?", "LIST:DIR?", "INIT:CONT?", "TRIG?", "INIT:STEPMODE?"};

TEST_F(SweepValidation, PointCountUsesExactDecimalSteps) {
  connect();
  // The count is the span divided by the step, plus one: 1 GHz / 10 MHz = 100 steps, so 101
  // points. A falling span counts the same way. The rows with 0.1 Hz steps need decimal
  // arithmetic: as doubles the span of 0.3 Hz comes out near 0.29999995 and would not divide
  // evenly, yet the right answer is 3 steps and 4 points.
  const std::tuple<double, double, double, std::int64_t> good[] = {
      {1e9, 2e9, 10e6, 101},
      {2e9, 1e9, 1e6, 1001},
      {1e9, 1.0000000003e9, 0.1, 4},
      {1e9, 1.0000000001e9, 0.1, 2},
      {20e6, 22e9, 219.8e6, 101},
  };
  for (const auto& [start, stop, step, points] : good)
    EXPECT_EQ(controller->calculate_sweep_points(start, stop, step), points) << start << " " << stop << " " << step;

  // NaN must fail the step check even though it compares false with everything. Equal ends give 0
  // steps and thus 1 point, below the minimum of 2. The last row is the nearest miss at the top:
  // 100000 steps need 100001 points.
  const std::tuple<double, double, double, std::string> bad[] = {
      {1e9, 2e9, 0.3e9, "Sweep span must be exactly divisible by the requested step"},
      {1e9, 2e9, 0.0, "Sweep step must be greater than zero"},
      {1e9, 2e9, -1e6, "Sweep step must be greater than zero"},
      {1e9, 2e9, std::nan(""), "Sweep step must be greater than zero"},
      {1e9, 1e9, 1.0, "Sweep requires 1 points; supported range is 2\u2013100000"},
      {20e6, 22e9, 1.0, "Sweep requires 21980000001 points; supported range is 2\u2013100000"},
      {1e9, 1.0001e9, 1.0, "Sweep requires 100001 points; supported range is 2\u2013100000"},
  };
  for (const auto& [start, stop, step, message] : bad)
    expect_error<InvalidSweepError>([&] { controller->calculate_sweep_points(start, stop, step); }, message);
}

TEST_F(SweepValidation, DwellListAndPowerLimits) {
  connect();
  // Both limits belong to the allowed range, and fractions of a millisecond are accepted.
  for (double dwell : {5.0, 10000.0, 100.5}) EXPECT_NO_THROW(controller->validate_sweep_dwell(dwell));
  for (double dwell : {4.99, 10000.5, -1.0, std::nan("")})
    expect_error<InvalidSweepError>([&] { controller->validate_sweep_dwell(dwell); }, "Dwell must be 5\u201310000 ms");

  const std::string range = "Frequency 5e+06 Hz is outside the verified range 2e+07\u20132.2e+10 Hz for ZYL-7220";
  EXPECT_EQ(controller->validate_frequency_list({1e9, 2e9}), (std::vector<double>{1e9, 2e9}));
  // Order and duplicates are kept, because the list is a sequence to be played and not a set.
  // Numeric texts are converted to numbers.
  EXPECT_EQ(controller->validate_frequency_list(std::vector<NumericArg>{"1e9", 2e9, 1e9}),
            (std::vector<double>{1e9, 2e9, 1e9}));
  expect_error<InvalidSweepError>([&] { controller->validate_frequency_list(std::vector<double>(101, 1e9)); },
                                  "List sweep supports at most 100 frequencies");
  expect_error<InvalidSweepError>([&] { controller->validate_frequency_list(std::vector<double>{1e9}); },
                                  "List sweep requires at least 2 frequencies");
  // Positions in messages count from 1, so the third entry is #3 and not #2.
  expect_error<InvalidSweepError>(
      [&] { controller->validate_frequency_list(std::vector<double>{1e9, 2e9, std::numeric_limits<double>::infinity()}); },
      "List frequency #3 must be finite");
  // A text that is no number is reported without a position, unlike a value that is numeric but
  // unusable.
  expect_error<InvalidSweepError>([&] { controller->validate_frequency_list(std::vector<NumericArg>{1e9, "two"}); },
                                  "List sweep frequencies must be numeric");
  expect_error<InvalidFrequencyError>([&] { controller->validate_frequency_list(std::vector<double>{1e9, 5e6}); },
                                      "List frequency #2 is invalid: " + range);
  // The power is checked at the listed frequencies, and the message names the entry where it first
  // fails in front of the ordinary power error.
  expect_error<InvalidPowerError>(
      [&] { controller->validate_power_for_frequency_list(20, std::vector<double>{1e9, 2e9}); },
      "Power is invalid for list frequency #1: Power 20 dBm is outside the verified limits -45\u201315 dBm");
  EXPECT_NO_THROW(controller->validate_power_for_sweep(-45, 2e9, 20e9));
  expect_error<InvalidPowerError>([&] { controller->validate_power_for_sweep(15.5, 2e9, 20e9); },
                                  "Power 15.5 dBm is outside the verified limits -45\u201315 dBm");
  // The frequency ends are validated along with the power, so a bad start frequency surfaces here
  // as a frequency error although 0 dBm would be fine.
  expect_error<InvalidFrequencyError>([&] { controller->validate_power_for_sweep(0, 5e6, 20e9); }, range);
}

TEST_F(SweepConfiguration, FrequencySweepIsWrittenReadBackAndRecorded) {
  connect_and_sync();
  const FrequencySweepResult result = controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100);
  // Besides the computed 101 points, the result shows the defaults for the arguments left out:
  // upward, not continuous, and RF off at the end.
  EXPECT_EQ(result, (FrequencySweepResult{1e9, 2e9, 10e6, 101, 100.0, "UP", false, true}));
  // The three leading queries fetch the current device state before the first write. RF or a sweep
  // may have been switched on at the instrument since the last synchronisation, so the stored
  // record is not enough.
  std::vector<std::string> expected{"FREQ:CW?", "OUTP:STAT?", "SWE:MODE?",
                                    "SWE:MODE SCAN", "FREQ:START 1000000000Hz", "FREQ:STOP 2000000000Hz",
                                    "SWE:POINTS 101", "SWE:ENDRFO OFF", "SWE:DWELL 100", "LIST:DIR UP",
                                    "INIT:CONT 0", "TRIG:OFF", "INIT:STEPMODE 0"};
  expected.insert(expected.end(), FREQUENCY_SWEEP_READBACKS.begin(), FREQUENCY_SWEEP_READBACKS.end());
  EXPECT_EQ(sent(), expected);
  const DeviceState state = *controller->state();
  EXPECT_EQ(state.sweep_state, SweepState::CONFIGURED);
  EXPECT_EQ(state.sweep_mode, "SCAN");
  EXPECT_EQ(state.sweep_points, 101);
  EXPECT_EQ(state.trigger_mode, "OFF");
  EXPECT_EQ(state.rf_off_at_sweep_end, true);
  EXPECT_TRUE(sink->contains(level_enum::info,
                             "Frequency sweep configured: 1000000000.0-2000000000.0 Hz step=10000000.0 Hz points=101 "
                             "dwell=100.0 ms direction=UP"));

  // Downward: ascending span, direction through LIST:DIR. A configured
  // sweep may be reconfigured.
  line->clear();
  // The arguments after the dwell are continuous, RF off at the end, and the trigger mode. Passing
  // false for the second one yields SWE:ENDRFO ON, since that command has the opposite sense.
  const auto down = controller->configure_frequency_sweep("2e9", 1e9, 1e6, "250.5", true, false,
                                                           "External Single Step [dwell]");
  EXPECT_EQ(down.direction, "DOWN");
  // The start was given as 2 GHz but is stored as 1 GHz. The ends are always sent in ascending
  // order, and the direction alone tells that the sweep runs downward, with 1 GHz / 1 MHz + 1 =
  // 1001 points.
  EXPECT_EQ(down.start_hz, 1e9);
  EXPECT_EQ(writes(), (std::vector<std::string>{"SWE:MODE SCAN", "FREQ:START 1000000000Hz", "FREQ:STOP 2000000000Hz",
                                                "SWE:POINTS 1001", "SWE:ENDRFO ON", "SWE:DWELL 250.5", "LIST:DIR DOWN",
                                                "INIT:CONT 1", "TRIG:SWEEP", "INIT:STEPMODE 1"}));
  EXPECT_EQ(controller->state()->trigger_mode, "SWEEP");
  EXPECT_EQ(controller->state()->sweep_continuous, true);
}

TEST_F(SweepConfiguration, TriggerModesMapToTheirSettings) {
  connect_and_sync();
  // A mode may be given as a value, as its label or as its name in any letter case, with blanks
  // around it. INTERNAL and the full-list bus mode produce the same two settings, so a readback
  // cannot tell them apart. That is why the start calls take the trigger mode again.
  const std::tuple<TriggerModeArg, std::string, int> cases[] = {
      {SweepTriggerMode::INTERNAL, "TRIG:OFF", 0},
      {"Bus Trigger Full List", "TRIG:OFF", 0},
      {"Bus Trigger", "TRIG:OFF", 1},
      {"bus_inf", "TRIG:OFF", 2},
      {" External Full List ", "TRIG:SWEEP", 0},
      {"EXTERNAL_STEP_DWELL", "TRIG:SWEEP", 1},
      {SweepTriggerMode::EXTERNAL_STEP_INF, "TRIG:SWEEP", 2},
  };
  for (const auto& [mode, trigger, step] : cases) {
    line->clear();
    controller->configure_frequency_sweep(1e9, 2e9, 1e9, 10, false, true, mode);
    const auto w = writes();
    // The trigger and step settings are the last two of ten writes, at positions 8 and 9. ASSERT
    // stops the test if there are fewer, before the indexing below reads past the end.
    ASSERT_EQ(w.size(), 10u);
    EXPECT_EQ(w[8], trigger);
    EXPECT_EQ(w[9], "INIT:STEPMODE " + std::to_string(step));
  }
  line->clear();
  // Labels are matched with their letter case, names are not: this lower-case label is refused,
  // while "bus_inf" above was accepted. The last check of the test takes the same label in its
  // proper spelling.
  expect_error<InvalidSweepError>(
      [&] { controller->configure_frequency_sweep(1e9, 2e9, 1e9, 10, false, true, "bus trigger [inf]"); },
      "Unsupported sweep trigger mode: 'bus trigger [inf]'");
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(coerce_sweep_trigger_mode("Bus Trigger [inf]"), SweepTriggerMode::BUS_INF);
}

TEST_F(SweepConfiguration, RefusalsComeBeforeAnyWrite) {
  connect_and_sync();
  expect_error<InvalidSweepError>([&] { controller->configure_frequency_sweep("x", 2e9, 1e6, 10); },
                                  "Sweep values must be numeric");
  expect_error<InvalidSweepError>([&] { controller->configure_frequency_sweep(1e9, 2e9, "inf", 10); },
                                  "Sweep step frequency must be finite");
  expect_error<InvalidSweepError>([&] { controller->configure_frequency_sweep(1e9, 2e9, 1e6, "nan"); },
                                  "Sweep dwell must be finite");
  expect_error<InvalidSweepError>([&] { controller->configure_frequency_sweep(1e9, 2e9, 1e6, 4); },
                                  "Dwell must be 5\u201310000 ms");
  // The record still says OFF from the synchronisation. The refusal comes from the fresh query,
  // which shows that the guard does not rely on the record.
  instrument.answers["OUTP:STAT?"] = "ON";
  expect_error<UnsafeStateError>([&] { controller->configure_frequency_sweep(1e9, 2e9, 1e6, 10); },
                                 "Sweep cannot be changed unless RF is confirmed OFF");
  instrument.answers["OUTP:STAT?"] = "OFF";
  // "1" means a running sweep. A sweep that is merely configured does not block a change, as the
  // reconfiguration in the first test shows.
  instrument.answers["SWE:MODE?"] = "1";
  expect_error<UnsafeStateError>([&] { controller->configure_frequency_sweep(1e9, 2e9, 1e6, 10); },
                                 "Sweep cannot be changed unless sweep is confirmed OFF");
  instrument.answers["SWE:MODE?"] = "OFF";
  instrument.answers["POWER?"] = "14dBm";
  controller->synchronize_state();
  // Synchronising stores what the device reports, even outside its limits. The configuration does
  // not query POWER?, so the check that follows uses the 16 dBm from the record.
  instrument.answers["POWER?"] = "16dBm";
  controller->synchronize_state();
  line->clear();
  expect_error<InvalidPowerError>([&] { controller->configure_frequency_sweep(1e9, 2e9, 1e6, 10); },
                                  "Power 16 dBm is outside the verified limits -45\u201315 dBm");
  // The stored power is still out of range here, so getting the direction error, and the dwell
  // error next, shows that these arguments are examined before the power.
  expect_error<InvalidSweepError>([&] { controller->configure_list_sweep(std::vector<double>{1e9, 2e9}, 10, "LEFT"); },
                                  "List sweep direction must be UP or DOWN");
  expect_error<InvalidSweepError>([&] { controller->configure_list_sweep(std::vector<double>{1e9, 2e9}, "slow"); },
                                  "List sweep dwell must be numeric");
  expect_error<InvalidPowerError>(
      [&] { controller->configure_list_sweep(std::vector<double>{1e9, 2e9}, 10); },
      "Power is invalid for list frequency #1: Power 16 dBm is outside the verified limits -45\u201315 dBm");
  EXPECT_TRUE(writes().empty());
}

TEST_F(SweepConfiguration, ReadbackMismatchesAreListedAndNotRecorded) {
  const DeviceState before = connect_and_sync();
  instrument.apply_writes = false;
  // With writes ignored, every mismatch is gathered into one message instead of stopping at the
  // first. FREQ:START? and LIST:DIR? are absent because the old values, 1 GHz and UP, happen to
  // equal the requested ones.
  expect_error<CommandVerificationError>(
      [&] {
        controller->configure_frequency_sweep(1e9, 3e9, 1e9, 50, true, false, SweepTriggerMode::EXTERNAL_STEP_INF);
      },
      "Sweep configuration readback mismatch: SWE:MODE? returned 'OFF'; FREQ:STOP? returned 2e+09 Hz; "
      "SWE:POINTS? returned 101; SWE:ENDRFO? returned 'OFF'; SWE:DWELL? returned 100 ms; INIT:CONT? returned '0'; "
      "TRIG? returned 'OFF'; INIT:STEPMODE? returned 0");
  // A configuration that was not confirmed must leave the record as it was. Otherwise a later
  // start would trust settings the device does not have.
  EXPECT_EQ(controller->state(), before);

  // The dwell of 100 ms and the other defaults match what the device already holds, so only the
  // mode and the list size differ.
  expect_error<CommandVerificationError>(
      [&] { controller->configure_list_sweep(std::vector<double>{1e9, 2e9}, 100); },
      "List sweep configuration readback mismatch: SWE:MODE? returned 'OFF'; LIST:SIZE? returned 0");
  EXPECT_TRUE(controller->configured_list().empty());

  instrument.answers["SWE:POINTS?"] = "lots";
  // A readback that cannot be parsed is a communication error and not a mismatch, so it is raised
  // on its own instead of joining the list.
  expect_error<CommunicationError>([&] { controller->configure_frequency_sweep(1e9, 2e9, 1e9, 100); },
                                   "No numeric value in response: 'lots'");
}

TEST_F(SweepConfiguration, ListSweepTransfersEveryEntryWithAPause) {
  connect_and_sync();
  const auto result =
      controller->configure_list_sweep(std::vector<NumericArg>{1.5e9, 1e9, "2000000000.5"}, 20, " down", true);
  EXPECT_EQ(result, (ListSweepResult{{1.5e9, 1e9, 2000000000.5}, 20.0, "DOWN", true, true, 3}));
  // LIST:CLEAR comes first because entries are added one at a time, and old ones would otherwise
  // remain in front of the new. The order given by the caller is kept, and the half hertz survives
  // the conversion.
  EXPECT_EQ(writes(), (std::vector<std::string>{"LIST:CLEAR", "SWE:MODE LIST", "LIST:ADD 1500000000HZ",
                                                "LIST:ADD 1000000000HZ", "LIST:ADD 2000000000.5HZ", "SWE:ENDRFO OFF",
                                                "SWE:DWELL 20", "LIST:DIR DOWN", "INIT:CONT 1", "TRIG:OFF",
                                                "INIT:STEPMODE 0"}));
  const auto sleeps = clock->sleeps();
  // One pause of 0.005 is recorded per entry, so three entries give three. The fake clock notes
  // the request without waiting.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0.005), 3);
  const DeviceState state = *controller->state();
  EXPECT_EQ(state.sweep_state, SweepState::CONFIGURED);
  EXPECT_EQ(state.sweep_mode, "LIST");
  // Start and stop hold the lowest and highest frequency and not the first and last entry: the
  // list begins with 1.5 GHz, yet the start is 1 GHz.
  EXPECT_EQ(state.sweep_start_hz, 1e9);
  EXPECT_EQ(state.sweep_stop_hz, 2000000000.5);
  EXPECT_EQ(state.sweep_points, 3);
  EXPECT_EQ(state.list_size, 3);
  EXPECT_EQ(controller->configured_list(), (std::vector<double>{1.5e9, 1e9, 2000000000.5}));
  EXPECT_TRUE(sink->contains(level_enum::info, "List sweep configured: points=3 dwell=20.0 ms direction=DOWN"));
}

TEST_F(SweepRun, ArmingSendsNothingAndStartingSwitchesRfFirst) {
  connect_and_sync();
  controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100, false, true, "Bus Trigger");
  line->clear();
  // The true asks for RF on, but in a bus mode nothing is written yet. The wish is remembered, and
  // OUTP:STAT ON goes out with the first bus trigger below.
  EXPECT_EQ(controller->start_frequency_sweep(true, "Bus Trigger"), SweepState::ON);
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(sink->contains(level_enum::warn, "SCAN sweep armed with RF ON"));
  EXPECT_EQ(controller->state()->sweep_state, SweepState::ON);
  EXPECT_EQ(controller->synchronize_core_state().sweep_state, SweepState::ON) << "remembered as started";

  // A bus trigger advances the armed sweep.
  line->clear();
  instrument.answers["SWE:INDEX?"] = "1";
  const DeviceState triggered = controller->send_bus_trigger();
  // The trigger settings and the sweep mode are checked on the device before RF is touched. RF
  // then comes on ahead of INIT:IMM, so the step is made with the output active, and the last
  // three queries confirm the result.
  EXPECT_EQ(sent(), (std::vector<std::string>{"TRIG?", "INIT:STEPMODE?", "SWE:MODE?", "OUTP:STAT ON", "INIT:IMM",
                                              "OUTP:STAT?", "SWE:MODE?", "SWE:INDEX?"}));
  EXPECT_EQ(triggered.sweep_state, SweepState::ON);
  EXPECT_EQ(triggered.sweep_index, 1);
  EXPECT_EQ(triggered.rf_state, RFState::ON);

  // Internal trigger: RF on, then start.
  controller->attempt_safe_shutdown();
  // Configuring requires RF confirmed OFF, and the bus trigger has just switched it on, so the
  // shutdown above is a necessary step.
  controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100);
  line->clear();
  EXPECT_EQ(controller->start_frequency_sweep(true), SweepState::ON);
  EXPECT_EQ(writes(), (std::vector<std::string>{"OUTP:STAT ON", "INIT:IMM"}));
  EXPECT_TRUE(sink->contains(level_enum::warn, "SCAN sweep started with RF ON"));
}

TEST_F(SweepRun, StartRefusalsListEveryIssue) {
  connect_and_sync();
  expect_error<UnsafeStateError>([&] { controller->start_frequency_sweep(); },
                                 "Sweep cannot be started: sweep mode is not configured for SCAN");
  controller->configure_list_sweep(std::vector<double>{1e9, 2e9, 3e9}, 10);
  // The sweep was configured under good conditions and the device changes afterwards. The start
  // must notice this by reading the device again.
  instrument.answers["OUTP:STAT?"] = "ON";
  instrument.answers["*TEMPC?"] = "72";
  instrument.answers["*SYSVOLTS?"] = "5.6";
  line->clear();
  // All issues appear in one message, joined in a fixed order, so the user can deal with them
  // together: 72 exceeds the limit of 70, and 5.6 exceeds 5.45.
  expect_error<UnsafeStateError>([&] { controller->start_list_sweep(); },
                                 "Sweep cannot be started: RF must be confirmed OFF before starting sweep; "
                                 "internal temperature is 72 \u00b0C (limit 70 \u00b0C); "
                                 "supply voltage is 5.6 V (safe range 4.45\u20135.45 V)");
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(sink->contains_prefix(level_enum::warn, "Sweep-start safety validation failed: RF must be confirmed OFF"));

  instrument.answers["OUTP:STAT?"] = "OFF";
  instrument.answers["*TEMPC?"] = "40";
  instrument.answers["*SYSVOLTS?"] = "5";
  // Three entries were configured. A size of 2 is a usable list but the wrong one, while 1 or no
  // answer is too short for a sweep at all, and that issue replaces the mismatch.
  const std::pair<std::string, std::string> list_sizes[] = {
      {"2", "device list size does not match the configured list"},
      {"1", "list sweep has fewer than 2 points"},
      {"[BADCOMMAND]", "list sweep has fewer than 2 points"},
  };
  for (const auto& [size, issue] : list_sizes) {
    instrument.answers["LIST:SIZE?"] = size;
    expect_error<UnsafeStateError>([&] { controller->start_list_sweep(); }, "Sweep cannot be started: " + issue);
  }
  instrument.answers["LIST:SIZE?"] = "3";
  // Without this answer the fresh read has no dwell, so the start cannot confirm the full
  // configuration, although it was complete when written.
  instrument.answers.erase("SWE:DWELL?");
  expect_error<UnsafeStateError>([&] { controller->start_list_sweep(); },
                                 "Sweep cannot be started: sweep configuration is incomplete");
  instrument.answers["SWE:DWELL?"] = "10";
  instrument.answers["SYSREF STATUS?"] = "MISSING";
  expect_error<UnsafeStateError>([&] { controller->start_list_sweep(); },
                                 "Sweep cannot be started: auto reference status is MISSING");
  instrument.answers["SYSREF STATUS?"] = "INTLOCK";
  line->clear();
  expect_error<InvalidSweepError>([&] { controller->start_list_sweep(false, "Sometimes"); },
                                  "Unsupported sweep trigger mode: 'Sometimes'");
  // The trigger mode text is checked before the device is asked anything, so a mistyped mode
  // causes no traffic.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(controller->start_list_sweep(), SweepState::ON);
}

TEST_F(SweepRun, FailedStartEndsInTheSafeShutdown) {
  connect_and_sync();
  controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100);
  // The hook changes the standing answer as a side effect and then passes the command on. INIT:IMM
  // itself succeeds, and the failure shows only in the mode query that follows.
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    if (command == "INIT:IMM") instrument.answers["SWE:MODE?"] = "OFF";  // the instrument drops out
    return std::nullopt;
  };
  line->clear();
  expect_error<CommandVerificationError>([&] { controller->start_frequency_sweep(); },
                                         "Sweep mode readback 'OFF' does not confirm configured mode 'SCAN'");
  // RF is switched off last, after sweep off, abort and reset, and it is sent even though this
  // start never turned RF on. The shutdown does not rely on knowing how far the start got.
  EXPECT_EQ(writes(), (std::vector<std::string>{"INIT:IMM", "SWE:MODE OFF", "ABORT", "SWE:RESET", "OUTP:STAT OFF"}));
  EXPECT_TRUE(sink->contains_prefix(level_enum::warn, "Sweep start failed; attempting sweep abort/reset and RF OFF"));
  EXPECT_EQ(controller->state()->sweep_state, SweepState::OFF) << "resynchronised";

  // A start that switched RF on and then failed switches it off again, after
  // sweep off, abort and reset.
  controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100);
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    if (command == "INIT:IMM") instrument.answers["SWE:MODE?"] = "OFF";
    return std::nullopt;
  };
  line->clear();
  expect_error<CommandVerificationError>([&] { controller->start_frequency_sweep(true); },
                                         "Sweep mode readback 'OFF' does not confirm configured mode 'SCAN'");
  EXPECT_EQ(writes(), (std::vector<std::string>{"OUTP:STAT ON", "INIT:IMM", "SWE:MODE OFF", "ABORT", "SWE:RESET",
                                                "OUTP:STAT OFF"}));
  EXPECT_EQ(controller->state()->rf_state, RFState::OFF) << "confirmed off again";

  // RF refusing to come on is a failed start too.
  controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100);
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    // Answering the write in the hook keeps the instrument from applying it, so OUTP:STAT? still
    // reports OFF and the start is treated as failed.
    if (command == "OUTP:STAT ON") return std::string();
    return std::nullopt;
  };
  expect_error<CommandVerificationError>([&] { controller->start_frequency_sweep(true); },
                                         "RF readback OFF does not confirm ON");
}

TEST_F(SweepRun, BusTriggerNeedsAnArmedBusMode) {
  connect_and_sync();
  expect_error<UnsafeStateError>([&] { controller->send_bus_trigger(); },
                                 "Sweep must be armed before sending a bus trigger");
  controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100, false, true, "Bus Trigger");
  line->clear();
  // Configuring alone is not arming. The record says CONFIGURED until a start call moves it to ON,
  // and only then is a trigger accepted.
  expect_error<UnsafeStateError>([&] { controller->send_bus_trigger(); },
                                 "Sweep must be armed before sending a bus trigger");
  controller->start_frequency_sweep(false, "Bus Trigger");
  // The trigger settings are read from the device at the moment of triggering. A source changed to
  // SWEEP since arming makes a bus trigger meaningless, even though the controller armed a bus
  // mode.
  instrument.answers["TRIG?"] = "SWEEP";
  expect_error<UnsafeStateError>([&] { controller->send_bus_trigger(); },
                                 "Bus trigger is only available in an armed bus trigger mode");
  instrument.answers["TRIG?"] = "OFF";
  // Bus modes use step settings 0 to 2, so 3 belongs to none of them and is refused in the same
  // way.
  instrument.answers["INIT:STEPMODE?"] = "3";
  expect_error<UnsafeStateError>([&] { controller->send_bus_trigger(); },
                                 "Bus trigger is only available in an armed bus trigger mode");
  // The line was last cleared before the first refusal, so this covers the refusals and the arming
  // alike: none of them wrote anything.
  EXPECT_TRUE(writes().empty());

  instrument.answers["INIT:STEPMODE?"] = "1";
  instrument.hook = [&](const std::string& command) -> std::optional<std::string> {
    if (command == "INIT:IMM") instrument.answers["SWE:MODE?"] = "OFF";
    return std::nullopt;
  };
  expect_error<CommandVerificationError>([&] { controller->send_bus_trigger(); },
                                         "Sweep mode readback 'OFF' does not confirm bus trigger");
}

TEST_F(SweepRun, DisarmAndStopKeepingRfOn) {
  connect_and_sync();
  controller->configure_frequency_sweep(1e9, 2e9, 10e6, 100);
  line->clear();
  const DeviceState disarmed = controller->disarm_configured_sweep();
  // Disarming sends just the mode change and confirms mode and RF. The abort and reset are left to
  // the stop and shutdown paths.
  EXPECT_EQ(sent(), (std::vector<std::string>{"SWE:MODE OFF", "SWE:MODE?", "OUTP:STAT?"}));
  EXPECT_EQ(disarmed.sweep_state, SweepState::OFF);
  EXPECT_EQ(disarmed.sweep_mode, "OFF");

  instrument.apply_writes = false;
  instrument.answers["SWE:MODE?"] = "SCAN";
  // The message shows the parsed state word and not the raw answer SCAN, unlike the start errors,
  // which quote the device text.
  expect_error<CommandVerificationError>([&] { controller->disarm_configured_sweep(); },
                                         "Sweep mode readback 'configured' does not confirm OFF");
  instrument.apply_writes = true;

  line->clear();
  const ShutdownResult kept = controller->stop_sweep_keep_rf_on(1.5e9);
  // RF on is the last step, after the sweep has been stopped and the fixed frequency set. In the
  // other order the output could be active at whatever frequency the sweep stopped on.
  EXPECT_EQ(writes(), (std::vector<std::string>{"SWE:MODE OFF", "ABORT", "SWE:RESET", "FREQ:CW 1500000000Hz",
                                                "OUTP:STAT ON"}));
  EXPECT_EQ(kept, (ShutdownResult{true, true, true, true, true, true, std::nullopt}));
  EXPECT_EQ(controller->state()->frequency_hz, 1.5e9);
  EXPECT_EQ(controller->state()->rf_state, RFState::ON);

  expect_error<InvalidFrequencyError>([&] { controller->stop_sweep_keep_rf_on(5e6); },
                                      "Frequency 5e+06 Hz is outside the verified range 2e+07\u20132.2e+10 Hz for ZYL-7220");
  instrument.apply_writes = false;
  line->clear();
  // The old 1.5 GHz is still read back, so the call raises before it reaches OUTP:STAT ON. An
  // unconfirmed frequency must not lead to a command that enables the output.
  expect_error<CommandVerificationError>(
      [&] { controller->stop_sweep_keep_rf_on(2e9); },
      "Final CW frequency readback 1.5e+09 Hz does not match requested value 2e+09 Hz");
  EXPECT_EQ(writes().back(), "FREQ:CW 2000000000Hz") << "RF is left as it was";

  // Makes the ABORT write fail with an I/O error. Unlike the wrong readback above, this is
  // returned as a result and not raised: the step before ABORT counts as done, the rest as not
  // done, and the error text is included.
  instrument.failing.insert("ABORT");
  const ShutdownResult cut = controller->stop_sweep_keep_rf_on(2e9);
  EXPECT_EQ(cut, (ShutdownResult{true, false, false, false, false, false,
                                 std::string("Communication failed: Input/output error")}));
  // The failed write also puts the controller into FAULT, so the caller has to look at the result
  // and connect again before going on.
  EXPECT_EQ(controller->connection_state(), ConnectionState::FAULT);
}

}  // namespace
}  // namespace zyl::instrument
