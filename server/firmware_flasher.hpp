#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "instrument/clock.hpp"
#include "instrument/serial_port.hpp"
#include "instrument/zyl7000_controller.hpp"
#include "update/intel_hex.hpp"

namespace zyl::server {

// A step of a firmware update as the server reports it: the phase (the
// protocol's preparing, bootloader, flashing or reconnecting), percent,
// message.
using FlashPhaseReport = std::function<void(std::string_view phase, int percent, const std::string& message)>;

// Puts a validated image into the instrument the server owns. The server
// holds the instrument exclusively while either call runs.
class InstrumentFirmwareFlasher {
 public:
  virtual ~InstrumentFirmwareFlasher() = default;
  // The whole sequence, from the running application to the application
  // running the new firmware with RF confirmed off. Throws with the
  // operator's text on failure.
  virtual void flash(const update::IntelHexImage& image, const FlashPhaseReport& report) = 0;
  // After a failed flash: one attempt to reach the application again, RF
  // confirmed off. Throws when the instrument does not answer.
  virtual void recover() = 0;
  // The longest flash() can run for the largest image the module accepts,
  // in seconds: a stop requested meanwhile waits this long for it. By
  // default the bound of the bootloader sequence with its default pacing.
  virtual double longest_flash_seconds() const;
};

struct ControllerFlasherOptions {
  // The application needs this long after *RST to hand the line to its
  // bootloader; bytes sent sooner are lost in the restart.
  double restart_seconds = 0.5;
  // After *BOOT the application needs a moment to start: so many connection
  // attempts, this far apart (the first after one interval), before the
  // update counts as failed.
  int reconnect_attempts = 30;
  double reconnect_interval_seconds = 1.0;
};

// The longest the sequence below can take with these options: every wait of
// the bootloader flasher at its limit and the loading deadline of the
// largest image (an hour), plus the controller's exchanges around it.
double longest_flash_seconds(const ControllerFlasherOptions& options);

// The firmware sequence over the controller's own serial line: stop the
// sweep and RF, *RST, release the line, run the bootloader flasher on the
// same port at the bootloader's speed, connect the controller again and make
// sure RF stays off until an operator switches it on. The same code runs
// over a real serial port and over the simulated unit; only the port opener
// and the clock differ.
class ControllerFirmwareFlasher final : public InstrumentFirmwareFlasher {
 public:
  // `port`: the instrument's port; none takes the connection's current one.
  // `bootloader_opener` opens that port at the bootloader's speed.
  ControllerFirmwareFlasher(std::shared_ptr<instrument::ZYL7000Controller> controller, std::optional<std::string> port,
                            instrument::PortOpener bootloader_opener, std::shared_ptr<instrument::Clock> clock,
                            ControllerFlasherOptions options = {});

  void flash(const update::IntelHexImage& image, const FlashPhaseReport& report) override;
  void recover() override;
  double longest_flash_seconds() const override;

 private:
  std::string port_name();
  void stop_instrument();
  bool try_connect();
  void make_output_safe();

  const std::shared_ptr<instrument::ZYL7000Controller> controller_;
  const std::optional<std::string> port_;
  const instrument::PortOpener opener_;
  const std::shared_ptr<instrument::Clock> clock_;
  const ControllerFlasherOptions options_;
  std::string last_port_;
};

}  // namespace zyl::server
