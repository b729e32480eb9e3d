// The server programs: the chassis program serves only a module on a serial
// port; the simulator's launcher serves a simulated unit unless told
// otherwise; every hello names what runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "instrument/clock.hpp"
#include "link/json_line.hpp"
#include "link/link_test_support.hpp"
#include "sim/instrument/pty_server.hpp"
#include "sim/instrument/simulated_instrument.hpp"
#include "tests/support/built_program.hpp"
#include "tests/support/server_process.hpp"

namespace zyl::server {
namespace {

// The first line a server sends on a new connection.
link::Json greeting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port and the address go into the structure in network byte order, hence htons and htonl.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays empty when the connection fails or nothing arrives; the caller then gets a null Json.
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    char byte = 0;
    // The ten seconds apply to each wait for a byte, not to the whole line. Reading byte by byte
    // stops exactly at the newline; a time-out or a closed connection also ends the loop.
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 10000) == 1 && ::read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
  }
  ::close(fd);
  return line.empty() ? link::Json() : link::parse_message(line);
}

TEST(ServerPrograms, TheChassisProgramRefusesToStartWithoutTheModulesPort) {
  // popen with "r" captures standard output only, so 2>&1 brings error messages into the text
  // searched below.
  const std::string command = zyl::testing::built_program_shell_command("zyl-server") + " --port 0 --host 127.0.0.1 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // Called once the output has been read to its end. The result is a wait status, not an exit
  // code, so it is unpacked with the W macros; death by a signal does not count as a refusal.
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << output;
  EXPECT_NE(output.find("--serial is required"), std::string::npos) << output;
  EXPECT_EQ(output.find("listening"), std::string::npos) << "it must not serve anything: " << output;
}

TEST(ServerPrograms, EveryHelloNamesWhatRuns) {
  link::testing::require_loopback_only();
  auto module = std::make_shared<sim::SimulatedInstrument>(instrument::system_clock());
  // Declared outside the loop because two rows open the same path, so the port has to outlast each
  // server process.
  sim::PtyServer pty(module);
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string announced;
  };
  const Case cases[] = {
      {"zyl-sim-server", {}, "zyl-sim-server"},
      {"zyl-server", {"--serial", pty.path(), "--poll", "0"}, "zyl-server"},
      // Old scripts start the launcher with --serial: that is the real server.
      {"zyl-sim-server", {"--serial", pty.path(), "--poll", "0"}, "zyl-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.arguments.empty() ? "" : " --serial"));
    // Lives for one pass of the loop, so the process object of one row is gone before the next row
    // uses the serial port.
    zyl::testing::ServerProcess process(c.arguments, false, c.program);
    ASSERT_GT(process.port(), 0);
    const link::Json hello = greeting(process.port());
    // Stops here on a null Json from greeting(), because value() throws on anything but an object.
    ASSERT_TRUE(hello.is_object()) << hello.dump();
    EXPECT_EQ(hello.value("type", ""), "hello");
    EXPECT_EQ(hello.value("server", ""), c.announced);
  }
}

}  // namespace
}  // namespace zyl::server
