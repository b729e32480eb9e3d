#include "sim/instrument/pty_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zyl::sim {

namespace {

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int baud_rate_from_speed(unsigned speed) {
  switch (speed) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    default: return 0;
  }
}

PtyServer::PtyServer(std::shared_ptr<SerialDevice> device) : device_(std::move(device)) {
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B115200);
  if (::openpty(&master_fd_, &slave_fd_, name, &raw, nullptr) != 0) throw_errno("openpty");
  path_ = name;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int saved = errno;
    close_fd(master_fd_);
    close_fd(slave_fd_);
    errno = saved;
    throw_errno("pipe2");
  }
  wake_read_fd_ = pipe_fds[0];
  wake_write_fd_ = pipe_fds[1];
  ::fcntl(master_fd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_fd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_fd_, F_SETFL, ::fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

PtyServer::~PtyServer() { stop(); }

void PtyServer::stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    char byte = 's';
    [[maybe_unused]] auto written = ::write(wake_write_fd_, &byte, 1);
    thread_.join();
  }
  close_fd(master_fd_);
  close_fd(slave_fd_);
  close_fd(wake_read_fd_);
  close_fd(wake_write_fd_);
}

void PtyServer::hang_up() {
  hung_up_.store(true);
  char byte = 'h';
  [[maybe_unused]] auto written = ::write(wake_write_fd_, &byte, 1);
}

int PtyServer::current_baud_rate() const {
  termios tio{};
  if (::tcgetattr(slave_fd_, &tio) != 0) return 0;
  return baud_rate_from_speed(cfgetospeed(&tio));
}

void PtyServer::run() {
  std::string pending;  // device output not yet taken by the terminal
  char buffer[4096];
  while (!stopping_.load()) {
    if (hung_up_.load()) {
      // Closing both ends makes the host's next read or write fail with EIO.
      close_fd(master_fd_);
      close_fd(slave_fd_);
      pending.clear();
      pollfd wake{wake_read_fd_, POLLIN, 0};
      while (!stopping_.load()) {
        // Drain the wake-up bytes, or poll() returns at once and this spins.
        if (::poll(&wake, 1, 100) > 0) {
          while (::read(wake_read_fd_, buffer, sizeof buffer) > 0) {
          }
        }
      }
      break;
    }
    pollfd fds[2] = {{master_fd_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {wake_read_fd_, POLLIN, 0}};
    // A short time-out lets devices that speak unprompted be heard.
    int ready = ::poll(fds, 2, 10);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      while (::read(wake_read_fd_, buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      // The speed is read before the bytes: a host that drains its write
      // waits for this read, so it cannot have changed speed yet (it may
      // right after, e.g. *BOOT at 230400, then reopen at 115200).
      const int baud = current_baud_rate();
      ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
      if (n > 0) {
        last_baud_rate_.store(baud);
        device_->receive(std::string_view(buffer, static_cast<size_t>(n)), baud);
      }
    }
    pending += device_->take_output();
    while (!pending.empty()) {
      ssize_t n = ::write(master_fd_, pending.data(), pending.size());
      if (n <= 0) break;  // terminal full (or host gone): try again later
      pending.erase(0, static_cast<size_t>(n));
    }
  }
}

}  // namespace zyl::sim
