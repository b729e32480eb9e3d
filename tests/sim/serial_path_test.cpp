// The instrument backend over the real serial path: the termios port on a
// pseudo-terminal served by the simulated unit, on the real clock.
#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <chrono>

#include "instrument/errors.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"

namespace zyl::sim {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

struct SerialPath : ::testing::Test {
  std::shared_ptr<SimulatedInstrument> unit =
      std::make_shared<SimulatedInstrument>(instrument::system_clock());
  PtyServer server{unit};
  instrument::ZYLConnection connection{false, quiet_logger(), instrument::posix_port_opener()};
};

TEST_F(SerialPath, CommandsAreSpacedAtLeast35MsAndAnswersComeBackWhole) {
  connection.connect(server.path());
  EXPECT_EQ(connection.query("*IDN?"), "Oltrana,ZYL-7220,4455,V8.41");
  connection.write("FREQ:CW 2500000000Hz");
  EXPECT_EQ(connection.query("FREQ:CW?"), "2500000000HZ");
  connection.write("FROB");  // its stray rejection must not become the next answer
  EXPECT_EQ(connection.query("POWER?"), "-10.00dBm");
  EXPECT_EQ(server.last_baud_rate(), 115200);

  auto received = unit->received();
  ASSERT_EQ(received.size(), 5u);
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_GE(received[i].time - received[i - 1].time, 0.035)
        << received[i - 1].line << " -> " << received[i].line;
  }
  connection.disconnect();
}

TEST_F(SerialPath, ASilentUnitTimesOutAfterTheSerialTimeoutAndTheLinkIsLost) {
  connection.connect(server.path());
  int faults = 0;
  connection.set_fault_handler([&](const instrument::CommunicationError&) { ++faults; });
  unit->set_unresponsive(true);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(
      {
        try {
          connection.query("OUTP:STAT?");
        } catch (const instrument::CommandTimeoutError& error) {
          EXPECT_STREQ(error.what(), "Timed out waiting for response to OUTP:STAT?");
          throw;
        }
      },
      instrument::CommandTimeoutError);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 3400ms);
  EXPECT_LT(waited, 5s);
  EXPECT_FALSE(connection.available());
  EXPECT_EQ(connection.port(), server.path());
  EXPECT_EQ(faults, 1);
}

}  // namespace
}  // namespace zyl::sim
