#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zyl::instrument {

// Settings of one serial line: always 8 data bits, no parity, 1 stop bit, no
// flow control.
struct SerialSettings {
  std::string port;
  int baud_rate = 115200;
  double read_timeout_seconds = 3.5;
  double write_timeout_seconds = 3.5;
};

// A failure of the port itself (operating-system or line error). Callers
// decide what it means for the link.
class SerialPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open serial line. Implementations: the POSIX termios port, the
// simulated unit's in-process port, test fakes.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Writes all bytes and waits until they have left (drain). Throws
  // SerialPortError on failure or write time-out.
  virtual void write(std::string_view bytes) = 0;
  // Bytes up to and including a line feed, or whatever arrived when the read
  // time-out expired (possibly nothing). Throws SerialPortError on failure.
  virtual std::string read_line() = 0;
  // Drops everything waiting in the input buffer.
  virtual void discard_input() = 0;
  // Idempotent; may throw SerialPortError.
  virtual void close() = 0;
};

// Opens a port; throws SerialPortError when it cannot.
using PortOpener = std::function<std::unique_ptr<SerialPort>(const SerialSettings&)>;

}  // namespace zyl::instrument
