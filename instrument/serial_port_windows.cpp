// The synthesizer module's serial port is wired to the chassis only: the
// Windows laptop reaches the unit through its server, never a serial line.
#include "instrument/posix_serial_port.hpp"

namespace zyl::instrument {

PortOpener posix_port_opener() {
  return [](const SerialSettings& settings) -> std::unique_ptr<SerialPort> {
    throw SerialPortError("Serial port " + settings.port + " is available only on the ZYL chassis");
  };
}

std::vector<std::string> enumerate_serial_ports() { return {}; }

}  // namespace zyl::instrument
