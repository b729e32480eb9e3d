#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instrument/clock.hpp"
#include "link/hid_device.hpp"
#include "link/link_client.hpp"
#include "link/usb_frames.hpp"

namespace zyl::link {

inline constexpr const char* DISPLAY_MODEL = "ZYL-9220T";

struct UsbClientOptions {
  std::optional<std::string> path;  // none: the first bridge found
  int timeout_ms = 12000;
  std::optional<Json> identity;
  std::optional<Json> capabilities;
  std::optional<Json> device_info;
  std::optional<Json> control;
  std::shared_ptr<HidBackend> backend;  // none: hidapi
  std::shared_ptr<instrument::Clock> clock;  // none: the system clock
};

// The hardware server's requests carried over the chassis's USB HID bridge.
// No reader thread: the device is read only while a request waits for its
// reply, and the pushes of the TCP link are made up from each reply. They
// are delivered on the requesting thread once the client's lock is released;
// a callback must not destroy the client (that aborts with a message).
class ZYLUsbClient final : public LinkClient {
 public:
  explicit ZYLUsbClient(UsbClientOptions options = {});
  ~ZYLUsbClient() override;
  ZYLUsbClient(const ZYLUsbClient&) = delete;
  ZYLUsbClient& operator=(const ZYLUsbClient&) = delete;

  void add_callback(MessageCallback callback) override;
  void start() override { start(false, std::nullopt); }
  // Opens the bridge and asks for the connection information on this thread;
  // throws the attempt's error after closing again.
  void start(bool sync_state, std::optional<double> timeout_seconds);
  void stop() override;
  bool connected() const override { return connected_; }
  std::string host() const override { return "USB-B"; }
  int port() const override { return 0; }

  using LinkClient::request;
  Json request(const std::string& type, const Json& payload = Json::object(),
               std::optional<double> timeout_seconds = std::nullopt) override {
    return request(type, payload, timeout_seconds, Json::object());
  }
  Json request(const std::string& type, const Json& payload, std::optional<double> timeout_seconds,
               const Json& further_members);
  Json get_state() override { return get_state(std::nullopt); }
  Json get_state(std::optional<double> timeout_seconds);
  Json get_shared_gui_state() override { return get_shared_gui_state(std::nullopt); }
  Json get_shared_gui_state(std::optional<double> timeout_seconds);

  std::optional<Json> identity() const;
  std::optional<Json> capabilities() const;
  std::optional<Json> device_info() const;
  std::optional<Json> control() const;
  std::optional<std::string> path() const { return path_; }
  int timeout_ms() const { return timeout_ms_; }
  std::int64_t last_state_revision() const { return last_state_revision_; }

 private:
  Json exchange(const Json& message, std::optional<double> timeout_seconds);
  // request() without delivering: the messages made up from the reply are
  // appended to `pushes` for the caller to emit once no lock is held.
  Json transact(const std::string& type, const Json& payload, std::optional<double> timeout_seconds,
                const Json& further_members, std::vector<Json>& pushes);
  void open_device(bool settle);
  void close_device();
  void emit(const Json& message);

  std::optional<std::string> path_;
  const int timeout_ms_;
  const std::shared_ptr<HidBackend> backend_;
  const std::shared_ptr<instrument::Clock> clock_;

  mutable std::recursive_mutex lock_;  // one exchange at a time
  std::unique_ptr<HidDevice> device_;
  std::optional<Json> identity_, capabilities_, device_info_, control_;
  std::uint8_t frame_id_;
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> last_state_revision_{-1};

  std::mutex callbacks_mutex_;
  std::vector<MessageCallback> callbacks_;
};

// Request types that may be sent again after a failed exchange.
bool usb_request_is_retry_safe(const Json& message);

struct UsbDiscoveryOptions {
  int timeout_ms = 900;
  std::shared_ptr<HidBackend> backend;
  std::shared_ptr<instrument::Clock> clock;
};

// One record per bridge plugged in, in enumeration order: transport "usb",
// host "USB-B", port 0, usb_path, usb_path_raw, model, serial, firmware,
// state, device, control. Bridges without a real serial are asked for their
// identity.
std::vector<Json> discover_usb_devices(const UsbDiscoveryOptions& options = {});

}  // namespace zyl::link
