#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "instrument/clock.hpp"
#include "instrument/posix_serial_port.hpp"
#include "instrument/serial_port.hpp"
#include "update/firmware_errors.hpp"
#include "update/intel_hex.hpp"

namespace zyl::update {

// Percentage (2, 8, 8..96 while records are served, 100) and a message.
using FlashProgress = std::function<void(int percent, const std::string& message)>;

struct FlashResult {
  std::size_t records = 0;  // distinct records sent
  std::size_t bytes = 0;    // the image's byte_count
};

// Programs a validated Intel HEX image into the synthesizer through its
// serial bootloader: catches the bootloader in load mode, announces the image
// size and serves whatever record it asks for until it confirms the image.
// Sending *RST to the application and releasing its serial connection first
// are the caller's job.
class ZYLFirmwareUpdater {
 public:
  // Only numbers of this many attempts and waits are fixed by the bootloader;
  // they are public so callers and tests can reason about them.
  static constexpr int OPEN_ATTEMPTS = 25;
  static constexpr double OPEN_RETRY_SECONDS = 0.25;
  static constexpr int CAPTURE_ATTEMPTS = 10;
  static constexpr double BOOTMODE_WAIT_SECONDS = 1.0;
  static constexpr double IDENTIFY_WAIT_SECONDS = 2.0;
  static constexpr double READ_TIMEOUT_SECONDS = 0.2;
  static constexpr double WRITE_TIMEOUT_SECONDS = 2.0;

  // By default the termios port. An empty opener means this build has no
  // serial-port support; flash() then refuses.
  explicit ZYLFirmwareUpdater(instrument::PortOpener opener = instrument::posix_port_opener(),
                              std::shared_ptr<instrument::Clock> clock = instrument::system_clock());

  // Blocks for the whole update; progress runs on the calling thread. Throws
  // FirmwareUpdateError; write failures pass through as the port's errors.
  // The port is closed on every path.
  FlashResult flash(const std::string& port, const IntelHexImage& image, const FlashProgress& progress = {});

  // Overall time allowed for loading an image: 2 s per record, at least
  // 2 minutes, at most 1 hour.
  static double loading_deadline_seconds(std::size_t line_count);

 private:
  std::unique_ptr<instrument::SerialPort> open_port(const std::string& port);
  void capture_bootloader(instrument::SerialPort& port);
  bool wait_for_line_containing(instrument::SerialPort& port, const char* token, double seconds);
  FlashResult load_image(instrument::SerialPort& port, const IntelHexImage& image, const FlashProgress& progress);

  instrument::PortOpener opener_;
  std::shared_ptr<instrument::Clock> clock_;
};

// The record number of a bootloader request ("*FWRQ=" and decimal digits,
// any letter case, the whole line) in decimal without leading zeros, or
// nothing when the line is not a request.
std::optional<std::string> firmware_request_number(std::string_view line);

}  // namespace zyl::update
