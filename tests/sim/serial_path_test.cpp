// The instrument backend over the real serial path: the termios port on a
// pseudo-terminal served by the simulated unit, on the real clock.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <spdlog/logger.h>

#include <chrono>
#include <thread>

#include "instrument/errors.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/zyl_connection.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "tests/sim/timed_port.hpp"

namespace zyl::sim {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> quiet_logger() {
  auto logger = std::make_shared<spdlog::logger>("quiet");
  logger->set_level(spdlog::level::off);
  return logger;
}

// Waits until at least `count` bytes sit unread in the host's input queue of
// the terminal at `path`.
bool host_input_reaches(const std::string& path, int count) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int waiting = 0;
  while (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting < count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ::close(fd);
  return waiting >= count;
}

struct SerialPath : ::testing::Test {
  std::shared_ptr<SimulatedInstrument> unit =
      std::make_shared<SimulatedInstrument>(instrument::system_clock());
  PtyServer server{unit};
  testing::TimedPorts ports{instrument::posix_port_opener()};
  instrument::ZYLConnection connection{false, quiet_logger(), ports.opener()};
};

TEST_F(SerialPath, CommandsAreSpacedAtLeast35MsAndAnswersComeBackWhole) {
  connection.connect(server.path());
  EXPECT_EQ(connection.query("*IDN?"), "Oltrana,ZYL-7220,4455,V8.41");
  connection.write("FREQ:CW 2500000000Hz");
  EXPECT_EQ(connection.query("FREQ:CW?"), "2500000000HZ");
  connection.write("FROB");  // its stray rejection must not become the next answer
  // A real unit rejects within a millisecond; the simulated one's thread may
  // be slower than the spacing when the machine is busy.
  ASSERT_TRUE(host_input_reaches(server.path(), static_cast<int>(std::string("[BADCOMMAND]\n").size())));
  EXPECT_EQ(connection.query("POWER?"), "-10.00dBm");
  EXPECT_EQ(server.last_baud_rate(), 115200);

  const std::vector<std::string> sent = {"*IDN?", "FREQ:CW 2500000000Hz", "FREQ:CW?", "FROB", "POWER?"};
  std::vector<std::string> received;
  for (const auto& command : unit->received()) received.push_back(command.line);
  EXPECT_EQ(received, sent);

  // The spacing counts from the end of one exchange to the next write, on
  // the host's clock (allowing only for the rounding of its sleep).
  const auto writes = ports.writes();
  ASSERT_EQ(writes.size(), sent.size());
  EXPECT_FALSE(writes[0].gap()) << "the first command after opening waits for nothing";
  for (std::size_t i = 1; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].line, sent[i]);
    ASSERT_TRUE(writes[i].gap());
    EXPECT_GE(*writes[i].gap(), 0.035 - 1e-6) << writes[i - 1].line << " -> " << writes[i].line;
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
