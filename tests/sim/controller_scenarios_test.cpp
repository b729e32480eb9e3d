// The simulated unit behaves towards the controller as a unit does: sweeps
// run out on the clock, bus triggers step an armed sweep, references lock or
// not, and each fault switch shows up as the controller's matching error.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <algorithm>

#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"

namespace zyl::sim {
namespace {

using instrument::RFState;
using instrument::SweepState;
using instrument::SweepTriggerMode;

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

// Gives each test its own unit, clock and connected controller. Tests change the unit directly,
// act through the controller, and compare the returned state or error text with the command
// record. The members build on one another, so their order matters: the clock first, then the
// unit, the connection and the controller.
struct Scenario : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SimulatedInstrument> unit = std::make_shared<SimulatedInstrument>(clock);
  std::shared_ptr<instrument::ZYLConnection> connection = std::make_shared<instrument::ZYLConnection>(
      false, quiet_logger(), simulated_port_opener("/dev/ttyZYL", unit, clock), clock);
  instrument::ZYL7000Controller controller{connection, quiet_logger()};

  void SetUp() override {
    controller.connect("/dev/ttyZYL");
    controller.initialize_safe_startup();
    // Startup sends commands of its own. Dropping them lets the tests count just what their own
    // actions sent.
    unit->clear_commands();
  }
  // Matches whole lines, so arguments are part of the match: "OUTP:STAT ON" does not count
  // "OUTP:STAT OFF".
  long count(const std::string& line) {
    auto lines = unit->commands();
    return std::count(lines.begin(), lines.end(), line);
  }
  // Turns a backend error into its text for comparison. Other exceptions pass through and fail the
  // test, and the fixed text at the end makes a missing error visible.
  std::string error_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const instrument::ZYLError& error) {
      return error.what();
    }
    return "(no error)";
  }
};

TEST_F(Scenario, ASingleSweepRunsOutOnTheClockAndIsSeenOff) {
  // Both ends count as points: 1e9 Hz of span in steps of 1e8 gives 10 steps and 11 points. The
  // two flags ask for a single run and for RF off at the end.
  auto sweep = controller.configure_frequency_sweep(1e9, 2e9, 1e8, 10, false, true);
  EXPECT_EQ(sweep.points, 11);
  EXPECT_EQ(controller.start_frequency_sweep(true), SweepState::ON);
  EXPECT_EQ(controller.read_sweep_activity().second, RFState::ON);
  clock->advance(0.2);  // 11 points of 10 ms, plus the reads' own spacing
  // Moving the clock changes the unit alone; the controller learns of the end through this reread.
  auto state = controller.synchronize_core_state();
  EXPECT_EQ(state.sweep_state, SweepState::OFF);
  EXPECT_EQ(state.sweep_mode, "OFF");
  EXPECT_EQ(state.rf_state, RFState::OFF) << "RF goes off at the end when asked to";
}

TEST_F(Scenario, BusTriggersStepAnArmedListSweep) {
  controller.configure_list_sweep(std::vector<double>{1e9, 1.5e9, 2e9}, 20, "UP", false, true, SweepTriggerMode::BUS);
  EXPECT_EQ(controller.start_list_sweep(true, SweepTriggerMode::BUS), SweepState::ON);
  EXPECT_EQ(count("INIT:IMM"), 0) << "arming sends no start";
  EXPECT_EQ(count("OUTP:STAT ON"), 0) << "nor RF on";
  // The index counts the points done.
  for (std::int64_t expected = 1; expected <= 3; ++expected) {
    // The first trigger both switches RF on and completes point 1, so three triggers finish the
    // three entries with index 3.
    auto state = controller.send_bus_trigger();
    EXPECT_EQ(state.sweep_index, expected);
    EXPECT_EQ(state.rf_state, RFState::ON);
  }
  // A trigger past the last point drops the index to 0; the unit stays armed
  // and the host ends the sweep.
  auto wrapped = controller.send_bus_trigger();
  EXPECT_EQ(wrapped.sweep_index, 0);
  EXPECT_EQ(wrapped.sweep_state, SweepState::ON);
}

TEST_F(Scenario, RfRefusedOutsideAutoDetectSucceedsOnTheAutoRetry) {
  controller.set_reference_mode("INT");
  unit->set_refuse_rf_unless_auto_reference(true);
  // Cleared again so that the counts below cover the RF request and not the change to INT.
  unit->clear_commands();
  EXPECT_EQ(controller.set_rf_enabled(true), RFState::ON);
  // The first attempt is refused under INT, the controller changes to AUTO once, and the second
  // attempt succeeds. The unit is left in AUTO.
  EXPECT_EQ(count("OUTP:STAT ON"), 2);
  EXPECT_EQ(count("SYSREF AUTO"), 1);
  EXPECT_EQ(unit->settings().reference_mode, "AUTO");
}

TEST_F(Scenario, ExternalReferencesLockOnlyWhenTheirInputIsThere) {
  unit->set_reference_lock_time(0.3);  // within the controller's one-second wait
  unit->set_external_reference(ExternalReference::TEN_MHZ);
  EXPECT_EQ(controller.set_reference_mode("EXT").status, "EXTLOCK");

  unit->set_external_reference(ExternalReference::NONE);
  // With the input gone, OFF finds no reference and the controller falls back by itself. The
  // message reports both the failed status and the one reached after the fallback.
  EXPECT_EQ(error_of([&] { controller.set_reference_mode("OFF"); }),
            "External reference was not detected or locked (status MISSING). Reverted to Auto Detect "
            "(status INTLOCK).");
  EXPECT_EQ(unit->settings().reference_mode, "AUTO");

  unit->set_external_reference(ExternalReference::BOTH);
  // The inputs changed on the unit alone, so the controller rereads the reference before the two
  // refusals are requested.
  controller.synchronize_reference_state();
  EXPECT_EQ(error_of([&] { controller.set_reference_mode("INT"); }),
            "Multiple external references are detected; use Auto Detect or remove one input");
  EXPECT_EQ(error_of([&] { controller.set_rf_enabled(true); }),
            "RF cannot be enabled: auto reference status is CONFLICT");
}

TEST_F(Scenario, FaultSwitchesSurfaceAsTheControllersErrors) {
  // The faults in this test pile up until clear_faults, so rounding is still active during the
  // frequency and temperature checks.
  unit->set_round_power_to_step(true);
  EXPECT_EQ(error_of([&] { controller.set_power_dbm(-10.1); }),
            "Power readback -10 dBm does not match requested value -10.1 dBm");
  // The state keeps what the unit reported, -10, although the request for -10.1 failed.
  EXPECT_EQ(controller.state()->power_dbm, -10.0);

  // The write is dropped, so the readback still shows the earlier 1e9 Hz and the mismatch exposes
  // it.
  unit->ignore_write("FREQ:CW");
  EXPECT_EQ(error_of([&] { controller.set_frequency_hz(3e9); }),
            "Frequency readback 1e+09 Hz does not match requested value 3e+09 Hz");

  unit->reject_command("*TEMPC?");
  // A rejected temperature query does not fail the synchronization; the value is just absent.
  // Enabling RF then treats the absence as a reason to refuse.
  EXPECT_FALSE(controller.synchronize_state().temperature_c.has_value());
  EXPECT_EQ(error_of([&] { controller.set_rf_enabled(true); }),
            "RF cannot be enabled: internal temperature is unavailable");

  // The temperature must be readable again, so that the supply voltage is the reason for the next
  // refusal.
  unit->clear_faults();
  unit->set_supply_voltage_v(5.6);
  EXPECT_EQ(error_of([&] { controller.set_rf_enabled(true); }),
            "RF cannot be enabled: supply voltage is 5.6 V (safe range 4.45\u20135.45 V)");
  // Covers both refusals: the controller has to decide before it writes anything that would switch
  // RF on.
  EXPECT_EQ(count("OUTP:STAT ON"), 0);
}

TEST_F(Scenario, AColdOvenKeepsRfOffUntilItWarms) {
  unit->set_oven_warm_up(120.0);
  EXPECT_EQ(error_of([&] { controller.set_rf_enabled(true); }),
            "RF cannot be enabled: auto reference status is OVENCOLD");
  EXPECT_EQ(controller.state()->reference_oven_cold, true);
  clock->advance(120.0);
  // No synchronize call comes in between, so enabling RF has to notice the warmed oven by itself.
  EXPECT_EQ(controller.set_rf_enabled(true), RFState::ON);
}

TEST_F(Scenario, UnitSettingsAndTheirAbsence) {
  // Outer blanks are removed and inner runs shrink to one, so the returned name differs from the
  // text passed in.
  EXPECT_EQ(controller.set_unit_name("  Bench   7 "), "Bench 7");
  EXPECT_EQ(controller.set_spur_mode(2), 2);
  EXPECT_EQ(controller.set_buzzer_enabled(false), false);
  EXPECT_EQ(controller.save_state(), "ok");

  // With the features gone, absence shows in three ways: an empty name, an error for the spur mode
  // and an empty optional for the buzzer. Callers must handle them differently.
  unit->set_features(SimulatedFeatures{false, false, false, false});
  EXPECT_EQ(controller.get_unit_name(), "");
  EXPECT_EQ(error_of([&] { controller.get_spur_mode(); }), "Device mode is not supported by this firmware");
  EXPECT_FALSE(controller.get_buzzer_enabled().has_value());
}

}  // namespace
}  // namespace zyl::sim
