#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instrument/clock.hpp"
#include "link/hid_device.hpp"
#include "link/json_line.hpp"
#include "link/usb_frames.hpp"

namespace zyl::sim {

// A stand-in for the chassis's USB HID bridge: it takes the request frames a
// USB client writes, hands each whole request to `handler` (usually the
// hardware server) and queues the reply as 64-byte response reports. Switches
// make it misbehave the ways a real bridge can.
class FakeUsbBridge final : public link::HidBackend {
 public:
  using Handler = std::function<link::Json(const link::Json& request)>;

  enum class ReplyMode {
    FRAMED,        // frames in order
    OUT_OF_ORDER,  // frames in reverse order
    STALE_FIRST,   // frames of an older exchange first, then the real ones
    PLAIN_REPORT,  // the whole reply in one plain report (no frame header)
    SILENT,        // no answer at all
  };

  struct Plug {
    std::string path;
    std::optional<std::string> serial_number;
  };

  FakeUsbBridge(Handler handler, std::shared_ptr<instrument::Clock> clock,
                std::vector<Plug> plugs = {{"/dev/hidraw-zyl0", "SN 3420E"}});

  void set_reply_mode(ReplyMode mode);
  // The next `count` requests get no answer; later ones are answered again.
  void stay_silent_for(int count);
  // The next `count` report writes fail.
  void fail_writes(int count);
  // Replaces the reply text of the next request (e.g. malformed JSON).
  void override_next_reply(std::string text);
  // No device can be opened any more (unplugged).
  void set_openable(bool openable);

  std::vector<link::Json> requests() const;
  std::vector<link::Report> request_reports() const;
  int open_count() const;
  int close_count() const;

  std::vector<link::HidDeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) override;
  std::unique_ptr<link::HidDevice> open(const std::string& path) override;

 private:
  class Device;
  friend class Device;

  int write(const std::uint8_t* data, std::size_t length);
  int read(std::uint8_t* buffer, std::size_t length, int timeout_ms);
  void answer(std::uint8_t frame_id, const std::string& request_text);

  const Handler handler_;
  const std::shared_ptr<instrument::Clock> clock_;
  const std::vector<Plug> plugs_;

  mutable std::mutex mutex_;
  ReplyMode mode_ = ReplyMode::FRAMED;
  int silent_count_ = 0;
  int failing_writes_ = 0;
  std::optional<std::string> next_reply_override_;
  bool openable_ = true;
  std::map<std::uint8_t, link::FrameAssembler> assemblers_;
  std::deque<std::vector<std::uint8_t>> outgoing_;
  std::vector<link::Json> requests_;
  std::vector<link::Report> request_reports_;
  int open_count_ = 0;
  int close_count_ = 0;
};

}  // namespace zyl::sim
