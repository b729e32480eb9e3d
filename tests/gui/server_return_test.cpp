// The touch-screen window against a hardware server in a process of its own
// that is stopped and started again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/gui/gui_test_support.hpp"
#include "tests/support/built_program.hpp"

// Handed to execvpe below, so the server runs with the test program's own environment.
extern char** environ;

namespace zyl::gui::testing {
namespace {

// Binds to port 0, which makes the system choose, and reads the choice back. The number is needed
// up front because the server must return on the same port after its restart.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is kept in network byte order: 8080 is stored as bytes 1F 90, which a little-endian
  // machine would read as 36895 without the conversion.
  return ntohs(address.sin_port);
}

// Tells whether something listens on the port by connecting and hanging up at once.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Owns at most one child process at a time. A pid_ of -1 means none, and after stop() the same
// object can be started again on the same port.
class ServerProcess {
 public:
  explicit ServerProcess(int port) : port_(port) {}
  ~ServerProcess() { stop(); }

  // Returns true only once the server accepts connections. On a timeout the child may still be
  // running; pid_ keeps hold of it for stop().
  bool start() {
    std::string port = std::to_string(port_);
    std::vector<std::string> args = zyl::testing::built_program_command("zyl-sim-server");
    args.insert(args.end(), {"--host", "127.0.0.1", "--port", port, "--no-discovery", "--log-level", "warn"});
    // These pointers lead into the strings of args, which must not change from here until the
    // exec. The list is built before the fork, leaving the child little to do.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The server ends with the test program, also when a failed or timed
      // out test never reaches stop().
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execvpe(argv[0], argv.data(), environ);
      ::_exit(127);
    }
    return pump_until([this] { return accepts_connections(port_); }, 30000);
  }

  void stop() {
    // Also protects the kill below: signalling pid -1 would reach every process the user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Polls for up to 500 times 10 ms, about 5 s. The event loop does not run meanwhile, so the
    // window handles the loss only afterwards.
    for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    // Returns 0 only if the child still runs. If the loop already reaped it, the call fails with
    // -1 and the hard kill is skipped.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    // A reaped pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(ServerReturn, TouchScreenShowsTheLossAtOnceAndComesBackWithTheServer) {
  ensure_app();
  int port = free_loopback_port();
  ServerProcess server(port);
  ASSERT_TRUE(server.start());

  QTemporaryDir dir;
  WindowOptions options;
  options.server_host = "127.0.0.1";
  options.server_port = port;
  WindowServices services;
  services.saved_sweep_dir = dir.filePath("saved_sweeps").toStdString();
  auto window = std::make_unique<RFSignalGenerator>(options, services);
  window->show();
  auto connected_and_idle = [&] {
    return window->state().connected && window->state().shared_gui_ready && !window->tasks().busy();
  };
  ASSERT_TRUE(pump_until(connected_and_idle, 30000)) << window->state().connection_status.get();
  // RF is switched on first so that both later texts mean something: the unknown state replaces a
  // known ON, and OFF can only come from the restarted unit.
  window->output().rf_button->click();
  ASSERT_TRUE(pump_until([&] { return window->output().rf_button->text() == "RF ON" && !window->tasks().busy(); },
                         30000));

  server.stop();
  ASSERT_TRUE(pump_until([&] { return !window->state().connected; }, 30000));
  EXPECT_EQ(window->state().connection_status.get(), "RF STATE UNKNOWN");
  EXPECT_EQ(window->output().rf_button->text(), OutputBar::RF_UNKNOWN_TEXT) << "the unit may still put out RF";
  EXPECT_FALSE(window->output().rf_button->isEnabled());
  EXPECT_FALSE(window->cw().frequency_plus_button->isEnabled());
  EXPECT_TRUE(window->dialogs().open_messages().empty());
  // No reading of the unit stands as live, and the screen says why.
  EXPECT_EQ(window->output().temp_label->text(), "Temp: -- C");
  EXPECT_EQ(window->output().link_wait_label->text(), "Waiting for server...");
  EXPECT_TRUE(window->output().link_wait_label->isVisible());

  // The window is not told of the restart; it has to find the server again by itself.
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(pump_until([&] { return connected_and_idle() && window->output().rf_button->isEnabled(); }, 30000))
      << window->state().connection_status.get();
  EXPECT_EQ(window->state().connection_status.get(), "ZYL Connection Refreshed");
  EXPECT_EQ(window->output().rf_button->text(), "RF OFF") << "the restarted unit's own state";
  EXPECT_TRUE(window->cw().frequency_plus_button->isEnabled());
  EXPECT_EQ(window->output().temp_label->text(), "Temp: 40 C");
  EXPECT_FALSE(window->output().link_wait_label->isVisible());
  window->close();
}

}  // namespace
}  // namespace zyl::gui::testing
