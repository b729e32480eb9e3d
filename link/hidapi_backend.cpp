/*
 * Adapts hidapi to the HidBackend and HidDevice interfaces. One shared backend, built on first
 * request, initialises the library, lists matching devices and opens one by its path. An opened
 * device owns its hidapi handle and passes reads and writes straight through, so hidapi's byte
 * counts and negative failure values reach the caller unchanged.
 */
#include <hidapi.h>

#include <mutex>

#include "link/hid_device.hpp"

namespace zyl::link {
namespace {

// Gives "" for null. Each character takes one to four bytes by its size: U+00E9 falls below 0x800
// and becomes 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29).
std::string narrow(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != L'\0'; ++text) {
    // Wide characters become UTF-8 by hand: the C locale may not be UTF-8.
    const auto code = static_cast<char32_t>(*text);
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* handle) : handle_(handle) {}
  ~HidapiDevice() override { close(); }
  int write(const std::uint8_t* data, std::size_t length) override { return hid_write(handle_, data, length); }
  int read(std::uint8_t* buffer, std::size_t length, int timeout_ms) override {
    return hid_read_timeout(handle_, buffer, length, timeout_ms);
  }
  void close() override {
    if (handle_ != nullptr) hid_close(handle_);
    // Clearing the handle lets the destructor call close() again after an explicit close without
    // freeing the handle twice.
    handle_ = nullptr;
  }

 private:
  hid_device* handle_;
};

class HidapiBackend final : public HidBackend {
 public:
  HidapiBackend() { hid_init(); }
  std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override {
    std::vector<HidDeviceInfo> found;
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    for (hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
      if (entry->path == nullptr) continue;
      HidDeviceInfo info;
      info.path = entry->path;
      // A device without a serial number keeps an empty optional, which stays distinct from a
      // serial number that is present but "".
      if (entry->serial_number != nullptr) info.serial_number = narrow(entry->serial_number);
      found.push_back(std::move(info));
    }
    // The path and serial number belong to this list, so they are copied into `found` before it is
    // freed.
    hid_free_enumeration(list);
    return found;
  }
  std::unique_ptr<HidDevice> open(const std::string& path) override {
    hid_device* handle = hid_open_path(path.c_str());
    if (handle == nullptr) return nullptr;
    hid_set_nonblocking(handle, 0);
    // From here the wrapper owns the handle and closes it when destroyed.
    return std::make_unique<HidapiDevice>(handle);
  }
};

}  // namespace

std::shared_ptr<HidBackend> hidapi_backend() {
  static std::once_flag once;
  static std::shared_ptr<HidBackend> backend;
  // Threads that race on the first call wait here until the backend exists, so hid_init runs once.
  std::call_once(once, [] { backend = std::make_shared<HidapiBackend>(); });
  return backend;
}

}  // namespace zyl::link
