/*
 * Checks that a simulated device can be reached through a real pseudo-terminal, as a program would
 * reach a serial port. A test hands an EchoDevice to a PtyServer and opens the server's path with
 * a HostLine. What the host writes arrives in the device's receive() with the terminal's speed,
 * and what the device puts out travels back to the host's read_line(). The server works on its own
 * thread, so results are awaited with time limits.
 */
#include "sim/instrument/pty_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zyl::sim {
namespace {

// Answers every line with "ECHO <line>" and notes the speed it came at.
class EchoDevice : public SerialDevice {
 public:
  // Input may come in any pieces: partial_ keeps an unfinished line until its line feed arrives.
  // The speed noted is that of the call which brought the line feed.
  void receive(std::string_view bytes, int baud_rate) override {
    std::lock_guard lock(mutex_);
    for (char c : bytes) {
      if (c == '\n') {
        output_ += "ECHO " + partial_ + "\n";
        speeds_.push_back(baud_rate);
        partial_.clear();
      } else {
        partial_ += c;
      }
    }
  }
  std::string take_output() override {
    std::lock_guard lock(mutex_);
    return std::exchange(output_, {});
  }
  void say(const std::string& text) {
    std::lock_guard lock(mutex_);
    output_ += text;
  }
  std::vector<int> speeds() {
    std::lock_guard lock(mutex_);
    return speeds_;
  }

 private:
  // Guards all the fields below, as the server's thread calls receive() and take_output() while
  // the test calls say() and speeds().
  std::mutex mutex_;
  std::string partial_, output_;
  std::vector<int> speeds_;
};

// The host end, as the termios port would set it up: raw 8N1 at a speed.
class HostLine {
 public:
  HostLine(const std::string& path, speed_t speed) {
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal, where a hang-up
    // could raise SIGHUP.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path);
    set_speed(speed);
  }
  ~HostLine() {
    if (fd_ >= 0) ::close(fd_);
  }
  void set_speed(speed_t speed) {
    termios tio{};
    ::tcgetattr(fd_, &tio);
    // Without raw mode the terminal could echo the device's answers back to it and translate line
    // ends.
    cfmakeraw(&tio);
    cfsetspeed(&tio, speed);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ssize_t send(const std::string& text) { return ::write(fd_, text.data(), text.size()); }
  // Bytes up to a line feed, or what came within the time limit.
  std::string read_line(int timeout_ms = 10000) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Short waits let the loop check its deadline; a quiet line is no error.
      if (::poll(&p, 1, 20) <= 0) continue;
      char c;
      // One byte at a time, so anything after the line feed stays in the terminal for the next
      // call.
      if (::read(fd_, &c, 1) != 1) break;
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

TEST(PtyServer, CarriesLinesBothWaysWithTheSpeedTheHostSet) {
  auto device = std::make_shared<EchoDevice>();
  PtyServer server(device);
  ASSERT_FALSE(server.path().empty());

  HostLine host(server.path(), B115200);
  ASSERT_EQ(host.send("*IDN?\n"), 6);
  EXPECT_EQ(host.read_line(), "ECHO *IDN?\n");

  // Changed only after the first answer is in: the speed belongs to the terminal, not to the
  // bytes, so an earlier change could be noted for the first line too.
  host.set_speed(B230400);
  host.send("*BOOTMODE\n");
  EXPECT_EQ(host.read_line(), "ECHO *BOOTMODE\n");
  EXPECT_EQ(device->speeds(), (std::vector<int>{115200, 230400}));
  EXPECT_EQ(server.last_baud_rate(), 230400);
}

TEST(PtyServer, DeliversOutputTheDeviceProducesUnprompted) {
  auto device = std::make_shared<EchoDevice>();
  PtyServer server(device);
  HostLine host(server.path(), B230400);
  device->say("*FWRQ=0\n");
  EXPECT_EQ(host.read_line(), "*FWRQ=0\n");
}

TEST(PtyServer, TheTerminalSurvivesTheHostReopeningIt) {
  auto device = std::make_shared<EchoDevice>();
  PtyServer server(device);
  {
    // The inner scope closes the first host end before the second one opens the same path.
    HostLine first(server.path(), B115200);
    first.send("A\n");
    EXPECT_EQ(first.read_line(), "ECHO A\n");
  }
  HostLine second(server.path(), B230400);
  second.send("B\n");
  EXPECT_EQ(second.read_line(), "ECHO B\n");
}

TEST(PtyServer, HangUpMakesTheHostsLineFailAndStopIsIdempotent) {
  auto device = std::make_shared<EchoDevice>();
  auto server = std::make_unique<PtyServer>(device);
  HostLine host(server->path(), B115200);
  server->hang_up();
  // The hang-up is asynchronous; the host sees it within moments.
  bool failed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{host.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      char c;
      // After a hang-up poll reports the line even though only POLLIN was asked for, and the read
      // then gives end of file or an error; both count.
      failed = ::read(host.fd(), &c, 1) <= 0;
    }
  }
  EXPECT_TRUE(failed);
  server->stop();
  server->stop();
  server.reset();
}

TEST(PtyServer, StopsPromptlyWhileIdle) {
  auto device = std::make_shared<EchoDevice>();
  // Taken before construction, so the one-second limit covers starting and stopping with no host
  // ever connected.
  auto started = std::chrono::steady_clock::now();
  { PtyServer server(device); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zyl::sim
