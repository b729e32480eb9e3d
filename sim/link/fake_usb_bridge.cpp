/*
 * Plays the device end of a USB HID link in memory. A client opens a Device, whose writes and
 * reads go straight to the bridge: write() collects request frames until one request is whole,
 * answer() obtains the reply and queues its reports, and read() hands them out one at a time. The
 * answer is made inside the write that completes the request, so it is queued before that write
 * returns. Devices share one queue, and mutex_ guards it together with the switches and the
 * records.
 */
#include "sim/link/fake_usb_bridge.hpp"

#include <algorithm>
#include <cstring>

namespace zyl::sim {

// Holds only a reference to the bridge, so the bridge must outlive the devices it opened.
class FakeUsbBridge::Device final : public link::HidDevice {
 public:
  explicit Device(FakeUsbBridge& bridge) : bridge_(bridge) {}
  int write(const std::uint8_t* data, std::size_t length) override { return bridge_.write(data, length); }
  int read(std::uint8_t* buffer, std::size_t length, int timeout_ms) override {
    return bridge_.read(buffer, length, timeout_ms);
  }
  void close() override {
    // A second close must neither count again nor empty the queue under a device opened since.
    if (closed_) return;
    closed_ = true;
    std::lock_guard guard(bridge_.mutex_);
    ++bridge_.close_count_;
    // Unread reports would otherwise reach the next device opened, as the queue belongs to the
    // bridge.
    bridge_.outgoing_.clear();
  }

 private:
  FakeUsbBridge& bridge_;
  bool closed_ = false;
};

FakeUsbBridge::FakeUsbBridge(Handler handler, std::shared_ptr<instrument::Clock> clock, std::vector<Plug> plugs)
    : handler_(std::move(handler)), clock_(std::move(clock)), plugs_(std::move(plugs)) {}

void FakeUsbBridge::set_reply_mode(ReplyMode mode) {
  std::lock_guard guard(mutex_);
  mode_ = mode;
}
void FakeUsbBridge::stay_silent_for(int count) {
  std::lock_guard guard(mutex_);
  silent_count_ = count;
}
void FakeUsbBridge::fail_writes(int count) {
  std::lock_guard guard(mutex_);
  failing_writes_ = count;
}
void FakeUsbBridge::override_next_reply(std::string text) {
  std::lock_guard guard(mutex_);
  next_reply_override_ = std::move(text);
}
void FakeUsbBridge::set_openable(bool openable) {
  std::lock_guard guard(mutex_);
  openable_ = openable;
}
std::vector<link::Json> FakeUsbBridge::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}
std::vector<link::Report> FakeUsbBridge::request_reports() const {
  std::lock_guard guard(mutex_);
  return request_reports_;
}
int FakeUsbBridge::open_count() const {
  std::lock_guard guard(mutex_);
  return open_count_;
}
int FakeUsbBridge::close_count() const {
  std::lock_guard guard(mutex_);
  return close_count_;
}

// Reads only the constant plug list, so it needs no lock. The openable switch is not consulted: a
// listed path can still fail to open.
std::vector<link::HidDeviceInfo> FakeUsbBridge::enumerate(std::uint16_t vendor_id, std::uint16_t product_id) {
  std::vector<link::HidDeviceInfo> found;
  if (vendor_id != link::USB_VID || product_id != link::USB_PID) return found;
  for (const auto& plug : plugs_) found.push_back({plug.path, plug.serial_number});
  return found;
}

std::unique_ptr<link::HidDevice> FakeUsbBridge::open(const std::string& path) {
  std::lock_guard guard(mutex_);
  const bool known = std::any_of(plugs_.begin(), plugs_.end(), [&](const Plug& p) { return p.path == path; });
  if (!known || !openable_) return nullptr;
  ++open_count_;
  return std::make_unique<Device>(*this);
}

int FakeUsbBridge::write(const std::uint8_t* data, std::size_t length) {
  std::optional<std::pair<std::uint8_t, std::string>> complete;
  {
    std::lock_guard guard(mutex_);
    // Comes first, so a failed write is neither recorded nor added to a request, and even a
    // malformed one uses up a count.
    if (failing_writes_ > 0) {
      --failing_writes_;
      return -1;
    }
    // Output reports start with the report ID 0.
    if (length != link::REPORT_SIZE + 1 || data[0] != 0) return -1;
    link::Report report{};
    std::memcpy(report.data(), data + 1, link::REPORT_SIZE);
    request_reports_.push_back(report);
    const auto frame = link::parse_frame(report.data(), report.size());
    // Frames that do not parse or are not requests still count as written, and their reports stay
    // on record; they just lead to no answer.
    if (!frame || frame->kind != link::FRAME_KIND_REQUEST) return static_cast<int>(length);
    // Each frame ID has its own assembler, so interleaved requests do not mix. Erasing it once the
    // request is whole lets the ID be used again from scratch.
    if (auto joined = assemblers_[frame->frame_id].add(*frame)) {
      assemblers_.erase(frame->frame_id);
      complete.emplace(frame->frame_id, std::move(*joined));
    }
  }
  // Called with the lock released, because answer() locks mutex_ itself and runs the handler,
  // which may take long or query the bridge.
  if (complete) answer(complete->first, complete->second);
  return static_cast<int>(length);
}

void FakeUsbBridge::answer(std::uint8_t frame_id, const std::string& request_text) {
  link::Json request;
  try {
    request = link::parse_message(request_text);
  } catch (const std::exception&) {
    return;  // a real bridge drops what it cannot read
  }
  ReplyMode mode;
  std::optional<std::string> override_text;
  {
    std::lock_guard guard(mutex_);
    requests_.push_back(request);
    // Silence is spent before the override is taken: with a count of 2 and an override set, two
    // requests go unanswered and the third gets the override text.
    if (silent_count_ > 0) {
      --silent_count_;
      return;
    }
    mode = mode_;
    override_text = std::move(next_reply_override_);
    // Moving from an optional leaves it engaged, so without the reset later requests would be
    // answered from the moved-from string.
    next_reply_override_.reset();
  }
  if (mode == ReplyMode::SILENT) return;
  // An override replaces the handler call as well as its text, so the handler never sees that
  // request.
  const std::string text = override_text ? *override_text : link::encode_json_compact(handler_(request));

  std::vector<std::vector<std::uint8_t>> reports;
  if (mode == ReplyMode::PLAIN_REPORT) {
    std::vector<std::uint8_t> plain(link::REPORT_SIZE, 0);
    // Text longer than one report is cut off at REPORT_SIZE, and shorter text is padded with
    // zeros.
    std::memcpy(plain.data(), text.data(), std::min(text.size(), plain.size()));
    reports.push_back(std::move(plain));
  } else {
    if (mode == ReplyMode::STALE_FIRST) {
      // The older ID wraps in eight bits: for frame ID 0 the stale frames carry 255.
      for (const auto& frame : link::build_frames("{\"stale\":true}", link::FRAME_KIND_RESPONSE,
                                                  static_cast<std::uint8_t>(frame_id - 1))) {
        reports.emplace_back(frame.begin(), frame.end());
      }
      // An echo of the request kind with the right id must be skipped too.
      const auto echo = link::build_frames("{}", link::FRAME_KIND_REQUEST, frame_id);
      reports.emplace_back(echo[0].begin(), echo[0].end());
    }
    auto frames = link::build_frames(text, link::FRAME_KIND_RESPONSE, frame_id);
    if (mode == ReplyMode::OUT_OF_ORDER) std::reverse(frames.begin(), frames.end());
    for (const auto& frame : frames) reports.emplace_back(frame.begin(), frame.end());
  }
  // One lock over the whole reply keeps its reports together in the queue.
  std::lock_guard guard(mutex_);
  for (auto& report : reports) outgoing_.push_back(std::move(report));
}

// Delivers at most one report per call, and whatever exceeds the caller's buffer is dropped. An
// empty queue costs the full timeout, 250 ms being a sleep of 0.25 s, and then yields 0. The lock
// is released before the sleep so that other calls are not held up.
int FakeUsbBridge::read(std::uint8_t* buffer, std::size_t length, int timeout_ms) {
  {
    std::lock_guard guard(mutex_);
    if (!outgoing_.empty()) {
      const auto report = std::move(outgoing_.front());
      outgoing_.pop_front();
      const std::size_t n = std::min(length, report.size());
      std::memcpy(buffer, report.data(), n);
      return static_cast<int>(n);
    }
  }
  // Nothing to deliver: the wait passes on the injected clock.
  clock_->sleep(timeout_ms / 1000.0);
  return 0;
}

}  // namespace zyl::sim
