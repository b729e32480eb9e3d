#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zyl::link {

// What the USB client needs of a HID library. The real backend wraps hidapi;
// tests plug in a fake bridge.
struct HidDeviceInfo {
  std::string path;                          // as enumerated (bytes)
  std::optional<std::string> serial_number;  // UTF-8; no value when the descriptor has none
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Writes one output report (report ID first). Returns the byte count, or a
  // negative value on failure.
  virtual int write(const std::uint8_t* data, std::size_t length) = 0;
  // Reads one input report into `buffer`, waiting at most timeout_ms. Returns
  // the byte count, 0 when nothing came in time, negative on failure.
  virtual int read(std::uint8_t* buffer, std::size_t length, int timeout_ms) = 0;
  virtual void close() = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
  // Opens by path in blocking mode; nullptr when it cannot.
  virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;
};

// The hidapi backend (process-wide; hid_init once).
std::shared_ptr<HidBackend> hidapi_backend();

}  // namespace zyl::link
