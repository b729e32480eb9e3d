#pragma once

#include <memory>
#include <string>
#include <vector>

#include "instrument/serial_port.hpp"

namespace zyl::instrument {

// A serial line over POSIX termios: raw 8N1, no flow control, the baud rate
// of the settings. Works on real ports and on pseudo-terminals alike.
class PosixSerialPort final : public SerialPort {
 public:
  // Opens and configures the port; SerialPortError when it cannot.
  explicit PosixSerialPort(const SerialSettings& settings);
  ~PosixSerialPort() override;
  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  void write(std::string_view bytes) override;
  std::string read_line() override;
  void discard_input() override;
  void close() override;

 private:
  SerialSettings settings_;
  int fd_ = -1;
  std::string pending_;  // bytes read past the last line feed
};

// The opener the connection uses unless it is given another.
PortOpener posix_port_opener();

// Device paths of the serial ports the platform lists, in its order.
std::vector<std::string> enumerate_serial_ports();

}  // namespace zyl::instrument
