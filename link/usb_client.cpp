/*
 * Carries JSON requests over a HID bridge and turns each reply into messages for the registered
 * callbacks. A request goes from request() to transact(), which adds an id, calls exchange() to
 * write the frames and read the answer, retries once where allowed, and checks the result.
 * exchange() opens the device on demand, so a request also works before start() or after a failure
 * closed the bridge. lock_ guards the device and the stored maps; callbacks have a mutex of their
 * own and are called after lock_ is released. Discovery uses short-lived clients to identify
 * bridges without a usable serial.
 */
#include "link/usb_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "instrument/parsing.hpp"
#include "link/callback_scope.hpp"
#include "link/errors.hpp"

namespace zyl::link {
namespace {

using instrument::lower;
using instrument::strip;

constexpr double OPEN_SETTLE_SECONDS = 0.1;
constexpr double RETRY_DELAY_SECONDS = 0.25;

// Returns a copy of the member, and no value when it is missing or not an object, so callers treat
// a malformed member like an absent one.
std::optional<Json> member_map(const Json& message, const char* name) {
  const auto found = message.find(name);
  if (found == message.end() || !found->is_object()) return std::nullopt;
  return *found;
}

// An integral number within the range of std::int64_t.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // Written as a negated range test so that NaN is rejected too. The bounds lie just inside the
  // 64-bit limits of about 9.223e18, which keeps the cast defined; it drops any fraction, so 41.9
  // gives 41.
  if (!(number >= -9.2e18 && number <= 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

std::string member_text(const Json& map, const char* name) {
  const auto found = map.find(name);
  if (found == map.end() || found->is_null()) return {};
  return value_text(*found);
}

}  // namespace

bool usb_request_is_retry_safe(const Json& message) { return request_retry_safe(message); }

// The first frame id comes from the clock's milliseconds, so a new client is unlikely to reuse the
// id of a reply still queued from an earlier one. At 12.5 s, 12500 & 0xFF is 212 and the first
// request goes out as 213. This reads clock_, which must therefore stay declared before frame_id_.
ZYLUsbClient::ZYLUsbClient(UsbClientOptions options)
    : path_(std::move(options.path)),
      timeout_ms_(options.timeout_ms),
      backend_(options.backend ? std::move(options.backend) : hidapi_backend()),
      clock_(options.clock ? std::move(options.clock) : instrument::system_clock()),
      identity_(std::move(options.identity)),
      capabilities_(std::move(options.capabilities)),
      device_info_(std::move(options.device_info)),
      control_(std::move(options.control)),
      frame_id_(static_cast<std::uint8_t>(static_cast<std::int64_t>(std::floor(clock_->monotonic() * 1000.0)) & 0xFF)) {}

ZYLUsbClient::~ZYLUsbClient() {
  if (CallbackScope<ZYLUsbClient>::running(this)) {
    // Callbacks run inside start(), request() and stop(), which would go on
    // inside the freed client. Fail plainly instead.
    std::fputs("ZYLUsbClient destroyed by one of its own callbacks; release it once the call has returned\n", stderr);
    std::abort();
  }
  // Closes without a client_disconnected message; only stop() and a failed start() send that.
  std::lock_guard guard(lock_);
  close_device();
}

void ZYLUsbClient::add_callback(MessageCallback callback) {
  std::lock_guard guard(callbacks_mutex_);
  callbacks_.push_back(std::move(callback));
}

void ZYLUsbClient::emit(const Json& message) {
  // Callbacks are called from a copy, with the mutex released: one that calls add_callback() would
  // otherwise deadlock on it. A callback added during delivery first sees the next message.
  std::vector<MessageCallback> callbacks;
  {
    std::lock_guard guard(callbacks_mutex_);
    callbacks = callbacks_;
  }
  const CallbackScope<ZYLUsbClient> delivering(this);
  for (const auto& callback : callbacks) {
    try {
      callback(message);
    } catch (...) {
      // Observers' failures stay with them.
    }
  }
}

// These getters return copies and take lock_, which an exchange holds until its reply or timeout,
// so they can block that long. connected() reads an atomic and does not wait.
std::optional<Json> ZYLUsbClient::identity() const {
  std::lock_guard guard(lock_);
  return identity_;
}
std::optional<Json> ZYLUsbClient::capabilities() const {
  std::lock_guard guard(lock_);
  return capabilities_;
}
std::optional<Json> ZYLUsbClient::device_info() const {
  std::lock_guard guard(lock_);
  return device_info_;
}
std::optional<Json> ZYLUsbClient::control() const {
  std::lock_guard guard(lock_);
  return control_;
}

// Does nothing when the device is already open, so the settling pause follows only a fresh open.
// Callers hold lock_.
void ZYLUsbClient::open_device(bool settle) {
  if (device_) return;
  std::string path;
  if (path_) {
    path = *path_;
  } else {
    const auto found = backend_->enumerate(USB_VID, USB_PID);
    const auto first = std::find_if(found.begin(), found.end(), [](const HidDeviceInfo& d) { return !d.path.empty(); });
    if (first == found.end()) throw LinkConnectionError("No ZYL USB-B device found");
    path = first->path;
  }
  device_ = backend_->open(path);
  // The path may hold bytes that are not valid UTF-8; they are replaced for the error text only,
  // while open() gets the path unchanged.
  if (!device_) throw LinkConnectionError("Cannot open USB-B device " + utf8_replace_invalid(path));
  connected_ = true;
  if (settle) clock_->sleep(OPEN_SETTLE_SECONDS);
}

// Can be called when already closed. An exception from close() is swallowed so that the handle is
// still released and connected_ still cleared, and so that the destructor can call this. Callers
// hold lock_.
void ZYLUsbClient::close_device() {
  if (device_) {
    try {
      device_->close();
    } catch (...) {
    }
    device_.reset();
  }
  connected_ = false;
}

void ZYLUsbClient::start(bool sync_state, std::optional<double> timeout_seconds) {
  // Messages are collected under the lock and delivered after it is released,
  // so callbacks never run inside the client's lock.
  std::vector<Json> pushes;
  Json hello;
  {
    // Held from opening until the hello is built, so no other thread's request comes between.
    // transact() and exchange() lock it again on this thread, which is why the mutex is recursive.
    std::unique_lock guard(lock_);
    if (connected_) return;
    try {
      open_device(false);
      const double timeout = timeout_seconds ? *timeout_seconds : timeout_ms_ / 1000.0;
      const Json reply = transact(std::string(to_text(RequestType::get_connection_info)), Json::object(), timeout, Json::object(), pushes);
      auto identity = member_map(reply, "identity");
      auto capabilities = member_map(reply, "capabilities");
      if (!identity || !capabilities) {
        throw LinkConnectionError("USB-B server did not provide identity and capabilities");
      }
      identity_ = std::move(identity);
      capabilities_ = std::move(capabilities);
      // Unlike identity and capabilities, these two are optional: when the reply lacks one, the
      // value from the options or an earlier start() stays.
      if (auto device = member_map(reply, "device")) device_info_ = std::move(device);
      if (auto control = member_map(reply, "control")) control_ = std::move(control);
    } catch (...) {
      // Read before close_device() resets device_. If the device could not be opened, no
      // client_disconnected is sent. The lock is released before emitting, and the original error
      // is rethrown afterwards.
      const bool was_open = static_cast<bool>(device_);
      close_device();
      guard.unlock();
      if (was_open) emit(Json{{"type", "client_disconnected"}, {"host", "USB-B"}, {"port", 0}});
      throw;
    }
    hello = Json{{"type", "hello"},
                 {"server", "zyl_usb_bridge"},
                 {"host", "USB-B"},
                 {"identity", *identity_},
                 {"capabilities", *capabilities_},
                 {"device", device_info_.value_or(Json::object())},
                 {"control", control_.value_or(Json{{"available", true}})}};
  }
  // The reply's own pushes first, as a request outside start() gives them.
  for (const Json& push : pushes) emit(push);
  emit(Json{{"type", "client_connected"}, {"host", "USB-B"}, {"port", 0}});
  emit(hello);
  if (!sync_state) return;
  Json reply;
  try {
    // The connection is already announced at this point, so a failed state request ends start()
    // quietly instead of undoing it.
    reply = get_state(timeout_seconds);
  } catch (...) {
    return;
  }
  if (auto state = member_map(reply, "state")) emit(Json{{"type", "state"}, {"state", *state}});
  if (auto shared = member_map(reply, "shared_gui_state")) {
    emit(Json{{"type", "shared_gui_state"},
              {"shared_gui_state", *shared},
              {"shared_gui_revision", reply.contains("shared_gui_revision") ? reply["shared_gui_revision"] : Json(-1)}});
  }
}

void ZYLUsbClient::stop() {
  bool was_open;
  {
    // The device state is sampled and closed under one lock, so a second stop() finds nothing open
    // and sends no second client_disconnected.
    std::lock_guard guard(lock_);
    was_open = static_cast<bool>(device_);
    close_device();
  }
  if (was_open) emit(Json{{"type", "client_disconnected"}, {"host", "USB-B"}, {"port", 0}});
}

Json ZYLUsbClient::get_state(std::optional<double> timeout_seconds) {
  return request(RequestType::get_state, Json::object(), timeout_seconds);
}

Json ZYLUsbClient::get_shared_gui_state(std::optional<double> timeout_seconds) {
  return request(RequestType::get_shared_gui_state,
                 Json{{"include_state", true}, {"known_state_revision", last_state_revision_.load()}}, timeout_seconds);
}

// Sends one message and waits for its answer with lock_ held throughout, so frames of two requests
// cannot mix. Failures leave the device open; closing it is up to the caller.
Json ZYLUsbClient::exchange(const Json& message, std::optional<double> timeout_seconds) {
  std::lock_guard guard(lock_);
  const std::string text = encode_json_compact(message);
  // Built before the device is touched: a message that is too large sends nothing.
  const auto frame_id = static_cast<std::uint8_t>(frame_id_ + 1);
  const std::vector<Report> frames = build_frames(text, FRAME_KIND_REQUEST, frame_id);
  open_device(true);
  frame_id_ = frame_id;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::uint8_t output[REPORT_SIZE + 1];
    output[0] = 0;  // report ID
    std::copy(frames[i].begin(), frames[i].end(), output + 1);
    if (device_->write(output, sizeof output) < 0) throw LinkConnectionError("USB-B write failed");
    // Pauses between frames but not after the last: a 120-byte message needs three frames (57 + 57
    // + 6) and sleeps twice, 0.2 s in all. The reply deadline below starts only after this.
    if (i + 1 < frames.size()) clock_->sleep(FRAME_WRITE_DELAY_SECONDS);
  }

  const double timeout = std::max(0.1, timeout_seconds ? *timeout_seconds : timeout_ms_ / 1000.0);
  // One deadline covers the whole reply, however many frames it takes; skipped reports do not
  // extend it. Even a timeout of zero waits 0.1 s.
  const double deadline = clock_->monotonic() + timeout;
  FrameAssembler assembler;
  for (;;) {
    const double left = deadline - clock_->monotonic();
    if (left <= 0) throw LinkTimeoutError("Timed out waiting for USB-B reply");
    std::uint8_t input[REPORT_SIZE] = {};
    // The cast cuts the last fraction of a millisecond to 0, which would make the read return at
    // once and this loop spin; hence at least 1.
    const int got = device_->read(input, sizeof input, std::max(1, static_cast<int>(left * 1000.0)));
    if (got < 0) throw LinkConnectionError("USB-B read failed");
    if (got == 0) continue;
    const auto frame = parse_frame(input, static_cast<std::size_t>(got));
    if (!frame) {
      // Some bridges answer with the whole JSON in one plain report.
      std::string_view raw(reinterpret_cast<const char*>(input), static_cast<std::size_t>(got));
      while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
      const std::string plain = strip(utf8_replace_invalid(raw));
      if (plain.empty()) continue;
      try {
        return parse_message(plain);
      } catch (const std::exception&) {
        throw LinkConnectionError("Unexpected USB-B reply: " + plain);
      }
    }
    // Drops other kinds of frame and late frames of an earlier exchange, which carry another frame
    // id and would otherwise be joined into this reply.
    if (frame->kind != FRAME_KIND_RESPONSE || frame->frame_id != frame_id_) continue;
    if (const auto joined = assembler.add(*frame)) {
      const std::string reply_text = utf8_replace_invalid(*joined);
      try {
        return parse_message(reply_text);
      } catch (const std::exception&) {
        throw LinkConnectionError("Unexpected USB-B reply: " + reply_text);
      }
    }
  }
}

Json ZYLUsbClient::request(const std::string& type, const Json& payload, std::optional<double> timeout_seconds,
                           const Json& further_members) {
  std::vector<Json> pushes;
  Json reply = transact(type, payload, timeout_seconds, further_members, pushes);
  for (const Json& push : pushes) emit(push);
  return reply;
}

// Works in a fixed order: build, exchange, check the id, check "ok", then store and collect. A
// rejected reply therefore changes no stored state and yields no pushes.
Json ZYLUsbClient::transact(const std::string& type, const Json& payload, std::optional<double> timeout_seconds,
                            const Json& further_members, std::vector<Json>& pushes) {
  const std::string id = random_uuid_hex().substr(0, 8);
  Json message = build_request(type, id, payload);
  if (further_members.is_object()) {
    for (const auto& [key, value] : further_members.items()) {
      // Either name would overwrite what build_request() was given, and the reply is matched by
      // that id. This throws before anything is sent.
      if (key == "type" || key == "id") throw std::invalid_argument("Payload member must not be named '" + key + "'");
      message[key] = value;
    }
  }
  Json reply;
  try {
    reply = exchange(message, timeout_seconds);
  } catch (const LinkProtocolError&) {
    throw;  // a message too large to carry stays too large
  } catch (const LinkIOError&) {
    // Only a type that may be repeated goes out again, once and with the same id. Closing first
    // makes exchange() reopen the device and let it settle. The second attempt gets the full
    // timeout again, and its failure reaches the caller.
    if (!usb_request_is_retry_safe(message)) throw;
    {
      std::lock_guard guard(lock_);
      close_device();
    }
    clock_->sleep(RETRY_DELAY_SECONDS);
    reply = exchange(message, timeout_seconds);
  }

  const auto reply_type = reply.find("type");
  if (reply_type != reply.end() && reply_type->is_string() && *reply_type == "reply") {
    const auto reply_id = reply.find("id");
    // A missing or null id becomes empty text, which cannot equal the eight-character id and so
    // fails as a mismatch.
    const std::string reply_id_text = reply_id == reply.end() || reply_id->is_null() ? "" : value_text(*reply_id);
    if (reply_id_text != id) throw LinkConnectionError("USB-B reply id did not match request");
  }
  const auto ok = reply.find("ok");
  // Anything but a boolean true counts as a rejection, including a missing "ok". This sits outside
  // the try block, so a rejection is not retried.
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    const std::string error = member_text(reply, "error");
    throw LinkRejectionError(error.empty() ? "USB-B request was rejected" : error, reply_error_kind(reply));
  }

  if (const auto revision = reply.find("state_revision"); revision != reply.end() && revision->is_number()) {
    if (const auto whole = whole_number(*revision)) last_state_revision_ = *whole;
  }
  if (auto device = member_map(reply, "device")) {
    std::lock_guard guard(lock_);
    device_info_ = std::move(device);
  }
  // member_map() returned copies, so moving them into the pushes leaves the returned reply whole.
  if (auto state = member_map(reply, "state")) {
    Json message{{"type", "state"}, {"state", std::move(*state)}};
    // The revision goes along, so that the adapter keeps the newest state.
    if (const auto revision = reply.find("state_revision"); revision != reply.end()) message["state_revision"] = *revision;
    pushes.push_back(std::move(message));
  }
  if (auto shared = member_map(reply, "shared_gui_state")) {
    const auto revision = reply.find("shared_gui_revision");
    pushes.push_back(Json{{"type", "shared_gui_state"},
                          {"shared_gui_state", std::move(*shared)},
                          {"shared_gui_revision", revision != reply.end() ? *revision : Json(-1)}});
  }
  if (auto control = member_map(reply, "control")) {
    pushes.push_back(Json{{"type", "control_status"}, {"control", std::move(*control)}});
  }
  return reply;
}

// Lists each bridge that has a path. One with a usable serial is not opened, so it keeps the
// default model and an empty firmware.
std::vector<Json> discover_usb_devices(const UsbDiscoveryOptions& options) {
  auto backend = options.backend ? options.backend : hidapi_backend();
  std::vector<Json> devices;
  for (const HidDeviceInfo& info : backend->enumerate(USB_VID, USB_PID)) {
    if (info.path.empty()) continue;
    std::string serial = strip(info.serial_number.value_or(""));
    // "--" marks a serial as unknown and triggers the probe below; it stays in the record if the
    // probe finds none.
    if (serial.empty() || lower(serial) == "sn 3420e") serial = "--";
    std::string model = DISPLAY_MODEL;
    std::string firmware;
    Json device = Json::object();
    Json control = Json{{"available", true}};
    if (serial == "--") {
      UsbClientOptions probe_options;
      probe_options.path = info.path;
      probe_options.timeout_ms = std::max(900, options.timeout_ms);
      probe_options.backend = backend;
      probe_options.clock = options.clock;
      ZYLUsbClient probe(probe_options);
      try {
        // Waits at least 1.5 s per attempt: the default 900 ms is raised to 1.5 s, while 5000 ms
        // gives 5 s.
        probe.start(false, std::max(1.5, options.timeout_ms / 1000.0));
        const Json identity = probe.identity().value_or(Json::object());
        if (auto text = strip(member_text(identity, "serial_number")); !text.empty()) serial = text;
        if (auto text = strip(member_text(identity, "model")); !text.empty()) model = text;
        firmware = strip(member_text(identity, "firmware_version"));
        if (auto map = probe.device_info()) device = *map;
        if (auto map = probe.control()) control = *map;
      } catch (...) {
        // An unreachable bridge is still listed, with what its descriptor says.
      }
      // Closes the bridge before the next one is probed; after a failed start() it is already
      // closed and this does nothing.
      probe.stop();
    }
    // usb_path is made valid UTF-8, which can alter it; usb_path_raw keeps the enumerated path,
    // the form that opens the device.
    devices.push_back(Json{{"transport", "usb"},
                           {"host", "USB-B"},
                           {"port", 0},
                           {"usb_path", utf8_replace_invalid(info.path)},
                           {"usb_path_raw", info.path},
                           {"model", model},
                           {"serial", serial},
                           {"firmware", firmware},
                           {"state", Json{{"ok", true}, {"transport", "usb"}}},
                           {"device", device},
                           {"control", control}});
  }
  return devices;
}

}  // namespace zyl::link
