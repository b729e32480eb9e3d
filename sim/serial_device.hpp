#pragma once

#include <string>
#include <string_view>

namespace zyl::sim {

// The far end of a simulated serial line: whatever the host writes is handed
// to receive(); whatever the device has to say waits in take_output(). Both
// the in-process port and the pseudo-terminal server drive devices through
// this interface.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // Bytes from the host, sent at the line speed the host opened the port with.
  virtual void receive(std::string_view bytes, int baud_rate) = 0;
  // Bytes the device has produced since the last call; clears them.
  virtual std::string take_output() = 0;
};

}  // namespace zyl::sim
