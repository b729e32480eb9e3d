// The controller against the simulated unit: over a pseudo-terminal through
// the real termios port on the real clock, and in-process where the point is
// the handling of broken links and wrong units rather than the line itself.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>

#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/fake_clock.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "sim/instrument/simulated_port.hpp"
#include "tests/sim/timed_port.hpp"

namespace zyl::sim {
namespace {

using namespace std::chrono_literals;
using instrument::ConnectionState;
using instrument::RFState;
using instrument::SweepState;
using instrument::ZYL7000Controller;
using instrument::ZYLConnection;

// The logger has no sinks and is switched off, so the faults provoked here on purpose do not fill
// the test output.
std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

std::size_t entries_in(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++count;
  return count;
}

// Open descriptors and threads of this process, to show that a failed
// operation leaves neither behind.
struct ProcessResources {
  // The counts are taken when an object is created, so declaring one is the snapshot. Listing the
  // descriptor folder opens a descriptor itself, but it does so in every snapshot and cancels out
  // when two are compared.
  std::size_t descriptors = entries_in("/proc/self/fd");
  std::size_t threads = entries_in("/proc/self/task");
  bool operator==(const ProcessResources&) const = default;
};

// Returns a text instead of failing when nothing was thrown, so the caller's comparison fails and
// prints "(no error)". Something not derived from std::exception passes through.
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// The members depend on each other in the order they are declared: the server needs the unit, the
// connection opens through the timing wrapper, and the controller uses the connection. Destruction
// runs backwards, so the controller goes first, while its port and unit still exist.
struct OverPty : ::testing::Test {
  std::shared_ptr<SimulatedInstrument> unit =
      std::make_shared<SimulatedInstrument>(instrument::system_clock());
  PtyServer server{unit};
  testing::TimedPorts ports{instrument::posix_port_opener()};
  std::shared_ptr<ZYLConnection> connection =
      std::make_shared<ZYLConnection>(false, quiet_logger(), ports.opener());
  ZYL7000Controller controller{connection, quiet_logger()};
};

TEST_F(OverPty, ConnectsReadsAndSetsWithEveryCommandSpaced) {
  auto identity = controller.connect(server.path());
  EXPECT_EQ(identity.model, "ZYL-7220");
  EXPECT_EQ(identity.calibration_date, "260624");
  auto state = controller.synchronize_state();
  EXPECT_EQ(state.rf_state, RFState::OFF);
  EXPECT_EQ(state.reference_status, "INTLOCK");
  EXPECT_EQ(controller.set_frequency_hz(2.4e9), 2.4e9);
  EXPECT_EQ(controller.set_power_dbm(-5.5), -5.5);
  EXPECT_EQ(unit->settings().frequency_hz, 2.4e9);

  // Timed on the controller's side: from the end of one exchange to the
  // start of the next write (the sleep's rounding aside).
  auto writes = ports.writes();
  // Enough writes must have been recorded for the closest gap to mean something. The next check
  // ties the two ends together: the unit received as many commands as the port wrote.
  ASSERT_GT(writes.size(), 30u);
  EXPECT_EQ(unit->received().size(), writes.size());
  // Starts far above the expected gap. If no gap were recorded it would stay at 1.0 and fail the
  // upper limit below, so an empty measurement cannot pass.
  double closest = 1.0;
  std::size_t after_opening = 0;
  for (const auto& write : writes) {
    // A write without a gap is the first after an opening, with no earlier exchange to measure
    // from. Counting these also shows whether the port was reopened on the way.
    if (write.gap()) {
      closest = std::min(closest, *write.gap());
    } else {
      ++after_opening;
    }
  }
  EXPECT_EQ(after_opening, 1u) << "the port was opened once";
  EXPECT_GE(closest, 0.035 - 1e-6) << "commands must be at least 35 ms apart on the line";
  EXPECT_LT(closest, 0.045) << "and not much more when issued back to back";
  controller.disconnect();
}

TEST_F(OverPty, AUnitThatFallsSilentTimesOutIntoFaultAndReleasesThePort) {
  controller.connect(server.path());
  controller.synchronize_state();
  // Taken with the port open, so it includes that descriptor; the comparison at the end relies on
  // it.
  ProcessResources before_fault;
  unit->set_unresponsive(true);

  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(controller.synchronize_state(), instrument::CommandTimeoutError);
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower limit shows that the unit was given its time to answer. The upper one shows that the
  // read stopped at the timeout and did not wait as long again for each remaining query.
  EXPECT_GE(waited, 3400ms);
  EXPECT_LT(waited, 5s);

  EXPECT_EQ(controller.connection_state(), ConnectionState::FAULT);
  // The fault keeps the query that went unanswered, so the cause can still be read after the
  // exception is gone.
  EXPECT_EQ(controller.communication_fault(), "Timed out waiting for response to FREQ:CW?");
  // After a fault the last known values are no longer vouched for: the output was read as off
  // before, but now counts as unknown.
  EXPECT_EQ(controller.state()->rf_state, RFState::UNKNOWN);
  EXPECT_EQ(controller.state()->sweep_state, SweepState::UNKNOWN);
  EXPECT_FALSE(connection->available());
  ProcessResources after_fault;
  // Exactly one descriptor fewer than before, for example 11 after 12. The simulated server's own
  // descriptors are open in both snapshots, so the difference is the controller's port.
  EXPECT_EQ(after_fault.descriptors + 1, before_fault.descriptors) << "the port was closed";
  EXPECT_EQ(after_fault.threads, before_fault.threads);
}

TEST_F(OverPty, APortThatVanishesMidCommandFaultsTheController) {
  controller.connect(server.path());
  controller.synchronize_state();
  server.hang_up();
  std::string message = message_of([&] { controller.set_frequency_hz(3e9); });
  // Only the beginning is compared, because the rest is the system's own error text.
  EXPECT_EQ(message.rfind("Communication failed: ", 0), 0u) << message;
  EXPECT_EQ(controller.connection_state(), ConnectionState::FAULT);
  EXPECT_EQ(controller.communication_fault(), message);
  EXPECT_EQ(controller.state()->rf_state, RFState::UNKNOWN);
  EXPECT_FALSE(connection->available());
  EXPECT_EQ(connection->port(), server.path()) << "the failed port stays named";
}

TEST(MissingPort, ConnectFailsWithTheOpenErrorAndLeavesNothingOpen) {
  // Taken before the connection exists. The last check compares while connection and controller
  // are still alive, so the failed connect itself has to release everything; their destructors
  // cannot hide a leak.
  ProcessResources before;
  auto connection =
      std::make_shared<ZYLConnection>(false, quiet_logger(), instrument::posix_port_opener());
  ZYL7000Controller controller(connection, quiet_logger());
  std::string message = message_of([&] { controller.connect("/dev/ttyZYL-missing"); });
  EXPECT_EQ(message.rfind("No verified supported ZYL-7000 device found: Unable to open "
                          "/dev/ttyZYL-missing: ", 0), 0u)
      << message;
  EXPECT_EQ(controller.connection_state(), ConnectionState::FAULT);
  EXPECT_FALSE(connection->available());
  EXPECT_EQ(ProcessResources{}, before);
}

// In-process: the same failures on the fake clock, with the hub counting
// the ports left open.
struct InProcess : ::testing::Test {
  // Unit, hub and connection share this one clock, so they agree on the time. The constructor body
  // runs after all members are built, which is why the port can be added there.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<SimulatedInstrument> unit = std::make_shared<SimulatedInstrument>(clock);
  std::shared_ptr<SimulatedPortHub> hub = std::make_shared<SimulatedPortHub>(clock);
  std::shared_ptr<ZYLConnection> connection =
      std::make_shared<ZYLConnection>(false, quiet_logger(), hub->opener(), clock);
  ZYL7000Controller controller{connection, quiet_logger()};
  InProcess() { hub->add_port("/dev/ttyZYL", unit); }
};

TEST_F(InProcess, AWrongUnitIsRejectedWithItsReasonAndThePortClosed) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*change)(SimulatedIdentity&);
    const char* message;
  };
  const Case cases[] = {
      {"maker", [](SimulatedIdentity& id) { id.maker = "oltrana"; },
       "Unsupported manufacturer: 'oltrana'"},
      {"model", [](SimulatedIdentity& id) { id.model = "ZYL-7320"; }, "Unsupported model: 'ZYL-7320'"},
      {"revision", [](SimulatedIdentity& id) { id.revision = "Rev 5"; },
       "Unsupported ZYL-7220 hardware revision 5; expected 6\u2013100"},
      {"limits", [](SimulatedIdentity& id) { id.maximum_frequency_hz = 25e9; },
       "Live frequency limits are inconsistent with the supported model profile"},
      {"identity fields", [](SimulatedIdentity& id) { id.firmware_version = "V8.41,extra"; },
       "Malformed *IDN? response: 'Oltrana,ZYL-7220,4455,V8.41,extra'"},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid identity and changes one field, so the message can have only
    // one cause. The firmware text with a comma in it turns the four-part reply into five parts,
    // which makes it malformed and not merely unknown.
    auto identity = SimulatedIdentity::zyl7220();
    c.change(identity);
    unit->set_identity(identity);
    std::string message;
    // Only the expected type is caught: another exception fails the test, and no exception leaves
    // the message empty, which matches no case.
    try {
      controller.connect("/dev/ttyZYL");
    } catch (const instrument::UnsupportedDeviceError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message) << c.name;
    // The same controller is used for all cases, so each connect after the first begins in the
    // fault state the last one left. A rejected unit's identity must not remain either.
    EXPECT_EQ(controller.connection_state(), ConnectionState::FAULT) << c.name;
    EXPECT_EQ(hub->open_ports(), 0) << c.name;
    EXPECT_FALSE(controller.identity().has_value()) << c.name;
  }
  // Revision 7 is within the ZYL-7220's range but one below the ZYL-7420's minimum of 8, so this
  // shows that the limit is chosen by model.
  auto identity = SimulatedIdentity::zyl7420();
  identity.revision = "Rev 7";
  unit->set_identity(identity);
  EXPECT_EQ(message_of([&] { controller.connect("/dev/ttyZYL"); }),
            "Unsupported ZYL-7420 hardware revision 7; expected 8\u2013100");
  unit->set_identity(SimulatedIdentity::zyl7420());
  EXPECT_EQ(controller.connect("/dev/ttyZYL").model, "ZYL-7420") << "and then it is accepted";
}

TEST_F(InProcess, APortVanishingInsideAProcedureLeavesFaultAndNoOpenPort) {
  controller.connect("/dev/ttyZYL");
  controller.synchronize_state();
  hub->unplug_after(7);  // somewhere inside the full read
  std::string message = message_of([&] { controller.synchronize_state(); });
  // The port opened and answered at first, so the error is a failed communication and not a
  // missing device.
  EXPECT_EQ(message.rfind("Communication failed: ", 0), 0u) << message;
  EXPECT_EQ(controller.connection_state(), ConnectionState::FAULT);
  EXPECT_EQ(controller.state()->rf_state, RFState::UNKNOWN);
  EXPECT_EQ(controller.state()->sweep_state, SweepState::UNKNOWN);
  EXPECT_EQ(hub->open_ports(), 0);

  // The shutdown still reports truthfully, and raises nothing.
  auto shutdown = controller.attempt_safe_shutdown();
  EXPECT_EQ(shutdown.error, "Serial connection is unavailable");
  EXPECT_FALSE(shutdown.sweep_mode_off_sent);

  // Plugged back in, the unit can be reached again.
  hub->replug();
  // The same controller connects again from its fault state; it need not be rebuilt.
  controller.connect("/dev/ttyZYL");
  EXPECT_EQ(controller.synchronize_state().rf_state, RFState::OFF);
}

TEST_F(InProcess, AMissingPortIsReportedAsNoDevice) {
  // The hub words its own open error, so the full message can be compared here. The test on the
  // real port can check only the beginning.
  std::string message = message_of([&] { controller.connect("/dev/ttyUSB7"); });
  EXPECT_EQ(message,
            "No verified supported ZYL-7000 device found: Unable to open /dev/ttyUSB7: "
            "could not open port /dev/ttyUSB7: No such file or directory");
  EXPECT_EQ(hub->open_ports(), 0);
}

}  // namespace
}  // namespace zyl::sim
