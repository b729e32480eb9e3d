/*
 * Drives a serial port through a non-blocking descriptor, with poll doing the waiting against a
 * steady-clock deadline. The constructor opens and configures the port or throws; write, read_line
 * and discard_input then need it open and throw after close. Received bytes collect in pending_,
 * from which read_line hands out one line per call. Failures of the system calls behind these
 * methods are reported as SerialPortError with the system's error text.
 */
#include "instrument/posix_serial_port.hpp"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace zyl::instrument {
namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

speed_t speed_for(int baud_rate) {
  switch (baud_rate) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
    // Zero marks a rate this platform has no constant for; the constructor refuses it before
    // opening anything.
    default: return 0;
  }
}

// Never negative, because poll would take a negative time-out as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

PosixSerialPort::PosixSerialPort(const SerialSettings& settings) : settings_(settings) {
  const speed_t speed = speed_for(settings.baud_rate);
  if (speed == 0)
    throw SerialPortError("could not open port " + settings.port + ": unsupported baud rate " +
                          std::to_string(settings.baud_rate));
  // O_NONBLOCK keeps the open from waiting for a carrier signal and leaves later waiting to poll.
  // O_NOCTTY keeps the port from becoming the controlling terminal, and O_CLOEXEC keeps it out of
  // programs started later.
  fd_ = ::open(settings.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw SerialPortError(os_error("could not open port " + settings.port));
  termios tty{};
  if (::tcgetattr(fd_, &tty) != 0) {
    // The message is built before the close, which may change errno. The descriptor must be closed
    // here because the destructor does not run when a constructor throws.
    const std::string message = os_error("could not configure port " + settings.port);
    ::close(fd_);
    fd_ = -1;
    throw SerialPortError(message);
  }
  ::cfmakeraw(&tty);
  // Eight data bits, no parity, one stop bit and no flow control by hardware or software. CLOCAL
  // ignores the modem lines and CREAD turns the receiver on.
  tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tty.c_cflag |= CS8 | CLOCAL | CREAD;
  tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once with what has arrived.
  tty.c_cc[VMIN] = 0;
  tty.c_cc[VTIME] = 0;
  ::cfsetispeed(&tty, speed);
  ::cfsetospeed(&tty, speed);
  if (::tcsetattr(fd_, TCSANOW, &tty) != 0) {
    const std::string message = os_error("could not configure port " + settings.port);
    ::close(fd_);
    fd_ = -1;
    throw SerialPortError(message);
  }
  ::tcflush(fd_, TCIOFLUSH);
}

PosixSerialPort::~PosixSerialPort() {
  // A failed close is ignored here, since a destructor must not throw.
  if (fd_ >= 0) ::close(fd_);
}

void PosixSerialPort::write(std::string_view bytes) {
  if (fd_ < 0) throw SerialPortError("Attempting to use a port that is not open");
  // One deadline covers the whole text, however many partial writes it takes.
  const auto deadline = deadline_after(settings_.write_timeout_seconds);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw SerialPortError(os_error("write failed"));
    // Reached when the output buffer is full. If a signal interrupts the poll, revents is still
    // the zero set here, so the loop simply tries the write again.
    pollfd waiter{fd_, POLLOUT, 0};
    const int ready = ::poll(&waiter, 1, remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) throw SerialPortError(os_error("write failed"));
    if (ready == 0) throw SerialPortError("Write timeout");
    if (waiter.revents & (POLLERR | POLLNVAL)) throw SerialPortError("write failed: port error");
  }
  // Waits until the bytes have been transmitted, not merely queued.
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) throw SerialPortError(os_error("drain failed"));
  }
}

std::string PosixSerialPort::read_line() {
  if (fd_ < 0) throw SerialPortError("Attempting to use a port that is not open");
  const auto deadline = deadline_after(settings_.read_timeout_seconds);
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with no time left. If "A\nB" has arrived, this call returns "A\n" and "B" waits for the
    // next one.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline + 1);
      pending_.erase(0, newline + 1);
      return line;
    }
    const int wait = remaining_ms(deadline);
    if (wait <= 0) break;
    pollfd waiter{fd_, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw SerialPortError(os_error("read failed"));
    }
    if (ready == 0) break;
    if (waiter.revents & POLLNVAL) throw SerialPortError("read failed: port closed");
    char buffer[256];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (waiter.revents & (POLLHUP | POLLERR))) {
      // The other end went away: readiness without data.
      throw SerialPortError("device reports readiness to read but returned no data "
                            "(device disconnected or multiple access on port?)");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw SerialPortError(os_error("read failed"));
    }
  }
  // Time ran out: what has arrived is returned without a newline, possibly empty, and that missing
  // newline is how a caller can tell. The swap empties pending_, so the fragment is not joined to
  // the next line.
  std::string partial;
  partial.swap(pending_);
  return partial;
}

void PosixSerialPort::discard_input() {
  if (fd_ < 0) throw SerialPortError("Attempting to use a port that is not open");
  // Input can wait in two places, in pending_ and in the driver's queue, and both must be emptied
  // or an old answer could be read as the next one.
  pending_.clear();
  if (::tcflush(fd_, TCIFLUSH) != 0) throw SerialPortError(os_error("flush failed"));
}

void PosixSerialPort::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before the system call, so that the destructor or a second close does not close the
  // same number again, even when this one throws.
  fd_ = -1;
  pending_.clear();
  if (::close(fd) != 0 && errno != EINTR) throw SerialPortError(os_error("close failed"));
}

PortOpener posix_port_opener() {
  return [](const SerialSettings& settings) -> std::unique_ptr<SerialPort> {
    return std::make_unique<PosixSerialPort>(settings);
  };
}

std::vector<std::string> enumerate_serial_ports() {
  std::vector<std::string> names;
  sp_port** ports = nullptr;
  // A failed listing looks the same to the caller as a machine without ports: an empty list.
  if (sp_list_ports(&ports) != SP_OK) return names;
  for (sp_port** port = ports; port && *port; ++port) {
    // The name is copied into a string because the library's text is freed with the list below.
    if (const char* name = sp_get_port_name(*port)) names.emplace_back(name);
  }
  sp_free_port_list(ports);
  return names;
}

}  // namespace zyl::instrument
