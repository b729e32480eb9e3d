/*
 * Drives a serial bootloader through a firmware load in three stages: open the port with retries,
 * make the bootloader identify itself, then answer its record requests until it confirms the
 * image. In the last stage the device leads: it names the record it wants and the loop replies, so
 * order and repeats are its choice. Waits are measured on the injected clock, and a scope guard
 * closes the port on success and on failure alike.
 */
#include "update/firmware_updater.hpp"

#include <algorithm>
#include <set>

#include "update/text.hpp"

namespace zyl::update {
namespace {

// Closes the port when flashing ends, whatever the outcome; a failure while
// closing must not hide the outcome.
class PortCloser {
 public:
  explicit PortCloser(instrument::SerialPort& port) : port_(port) {}
  ~PortCloser() {
    try {
      port_.close();
    } catch (...) {
    }
  }
  PortCloser(const PortCloser&) = delete;
  PortCloser& operator=(const PortCloser&) = delete;

 private:
  instrument::SerialPort& port_;
};

// Image lines are stored without a line break, so records and commands alike get their terminating
// carriage return here.
void send(instrument::SerialPort& port, const std::string& line) { port.write(line + "\r"); }

std::string read_stripped(instrument::SerialPort& port) { return std::string(strip_ascii(port.read_line())); }

// An empty std::function would throw when called, so callers may leave progress out.
void report(const FlashProgress& progress, int percent, const std::string& message) {
  if (progress) progress(percent, message);
}

}  // namespace

std::optional<std::string> firmware_request_number(std::string_view line) {
  static constexpr std::string_view PREFIX = "*FWRQ=";
  if (!starts_with_ignoring_case(line, PREFIX)) return std::nullopt;
  std::string_view digits = line.substr(PREFIX.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Without leading zeros, the length of the result reflects the size of the number, which
  // load_image relies on: "007" gives "7". For "000" no other digit is found and the result is
  // "0".
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

ZYLFirmwareUpdater::ZYLFirmwareUpdater(instrument::PortOpener opener, std::shared_ptr<instrument::Clock> clock)
    : opener_(std::move(opener)), clock_(std::move(clock)) {}

double ZYLFirmwareUpdater::loading_deadline_seconds(std::size_t line_count) {
  // 30 records give 60 s, raised to 120; 500 give 1000 s; 5000 give 10000 s, cut to 3600.
  return std::max(120.0, std::min(3600.0, 2.0 * static_cast<double>(line_count)));
}

FlashResult ZYLFirmwareUpdater::flash(const std::string& port_name, const IntelHexImage& image,
                                      const FlashProgress& progress) {
  if (!opener_) throw FirmwareUpdateError("Serial-port support is required to update ZYL firmware");
  if (port_name.empty()) throw FirmwareUpdateError("No internal ZYL serial port is available");
  report(progress, 2, "Opening ZYL bootloader");
  const std::unique_ptr<instrument::SerialPort> port = open_port(port_name);
  // Declared after the port's owner and so destroyed before it: close() runs while the port object
  // still exists.
  PortCloser closer(*port);
  capture_bootloader(*port);
  report(progress, 8, "ZYL bootloader connected");
  return load_image(*port, image, progress);
}

std::unique_ptr<instrument::SerialPort> ZYLFirmwareUpdater::open_port(const std::string& port_name) {
  instrument::SerialSettings settings;
  settings.port = port_name;
  settings.baud_rate = BOOTLOADER_BAUD_RATE;
  settings.read_timeout_seconds = READ_TIMEOUT_SECONDS;
  settings.write_timeout_seconds = WRITE_TIMEOUT_SECONDS;
  std::string last_error = "no attempt made";
  for (int attempt = 1; attempt <= OPEN_ATTEMPTS; ++attempt) {
    try {
      auto port = opener_(settings);
      if (port) return port;
      last_error = "the port opener returned no port";
    } catch (const std::exception& error) {
      // The port may not exist yet while the instrument restarts.
      last_error = error.what();
    }
    // There is no sleep after the last attempt, so 25 attempts wait 24 times, 6 s in all besides
    // the time spent in the opener.
    if (attempt < OPEN_ATTEMPTS) clock_->sleep(OPEN_RETRY_SECONDS);
  }
  throw FirmwareUpdateError("Unable to open ZYL bootloader on " + port_name + ": " + last_error);
}

bool ZYLFirmwareUpdater::wait_for_line_containing(instrument::SerialPort& port, const char* token, double seconds) {
  const double deadline = clock_->monotonic() + seconds;
  // The deadline is tested only between reads, so a read already under way can overrun it. Lines
  // without the token are dropped.
  while (clock_->monotonic() < deadline) {
    if (contains_ignoring_case(read_stripped(port), token)) return true;
  }
  return false;
}

void ZYLFirmwareUpdater::capture_bootloader(instrument::SerialPort& port) {
  for (int attempt = 0; attempt < CAPTURE_ATTEMPTS; ++attempt) {
    send(port, "*BOOTMODE");
    // A missing answer to either command starts the pair again from *BOOTMODE.
    if (!wait_for_line_containing(port, "#OK", BOOTMODE_WAIT_SECONDS)) continue;
    send(port, "*IDN?");
    if (wait_for_line_containing(port, "#BTLDR", IDENTIFY_WAIT_SECONDS)) return;
  }
  throw FirmwareUpdateError("ZYL bootloader did not enter firmware-load mode");
}

FlashResult ZYLFirmwareUpdater::load_image(instrument::SerialPort& port, const IntelHexImage& image,
                                           const FlashProgress& progress) {
  send(port, "*FWLD " + std::to_string(image.byte_count));
  const std::size_t line_count = image.lines.size();
  const double deadline = clock_->monotonic() + loading_deadline_seconds(line_count);
  double last_activity = clock_->monotonic();
  std::set<std::size_t> served;
  while (clock_->monotonic() < deadline) {
    const std::string line = read_stripped(port);
    if (line.empty()) {
      // Any non-empty line restarts this silence limit, even one that is ignored below. The
      // overall deadline still applies, so steady chatter cannot keep the loop running forever.
      if (clock_->monotonic() - last_activity > BOOTLOADER_TIMEOUT_SECONDS) {
        throw FirmwareUpdateError("ZYL bootloader stopped requesting firmware records");
      }
      continue;
    }
    last_activity = clock_->monotonic();
    if (starts_with_ignoring_case(line, "#FWC")) {
      send(port, "*BOOT");
      report(progress, 100, "Firmware update complete; rebooting ZYL");
      return FlashResult{served.size(), image.byte_count};
    }
    if (starts_with_ignoring_case(line, "#BOOT")) {
      throw FirmwareUpdateError("ZYL bootloader rebooted before confirming the firmware image");
    }
    const std::optional<std::string> number = firmware_request_number(line);
    if (!number) continue;  // anything else from the bootloader is ignored
    // More than 18 digits is out of range of any image.
    const unsigned long long index = number->size() <= 18 ? std::stoull(*number) : line_count;
    // Records are numbered from zero: with 500 lines, 499 is the last valid request. An image
    // without lines fails here too, which keeps the division below from dividing by zero.
    if (number->size() > 18 || index >= line_count) {
      throw FirmwareUpdateError("ZYL bootloader requested invalid firmware record " + *number);
    }
    const auto record = static_cast<std::size_t>(index);
    send(port, image.lines[record]);
    served.insert(record);
    // With 100 lines, 50 distinct records give 8 + 44 = 52 percent and all of them 96. A repeated
    // request is served again but does not advance the figure, because the set ignores duplicates.
    const auto percent = static_cast<int>(std::min<std::size_t>(96, 8 + served.size() * 88 / line_count));
    report(progress, percent,
           "Programming firmware record " + std::to_string(record + 1) + " of " + std::to_string(line_count));
  }
  throw FirmwareUpdateError("Timed out waiting for ZYL firmware completion");
}

}  // namespace zyl::update
