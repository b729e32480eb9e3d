// Whatever a peer sends must either parse or be refused: never crash, never
// hang. Feeds the bytes to the line parser, the record conversions, the
// encoder (which must read back what it writes), the adapter's message
// handler and the USB frame reader. Refusals are the error kinds the callers
// document (LinkProtocolError from the parser, ZYLError from conversions);
// anything else escapes and is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "instrument/errors.hpp"
#include "link/errors.hpp"
#include "link/json_line.hpp"
#include "link/link_client.hpp"
#include "link/network_hardware_adapter.hpp"
#include "link/record_json.hpp"
#include "link/usb_frames.hpp"

namespace {

using namespace zyl::link;

// Hands messages straight to the adapter's handler; no network.
class DirectClient final : public LinkClient {
 public:
  void add_callback(MessageCallback callback) override { callbacks_.push_back(std::move(callback)); }
  void start() override {}
  void stop() override {}
  bool connected() const override { return true; }
  std::string host() const override { return "fuzz"; }
  int port() const override { return 0; }
  Json request(const std::string&, const Json&, std::optional<double>) override {
    throw LinkConnectionError("No server while fuzzing");
  }
  // As the real clients do: an error of a handler stays with the handler.
  void deliver(const Json& message) {
    for (const auto& callback : callbacks_) {
      try {
        callback(message);
      } catch (const zyl::instrument::ZYLError&) {
      }
    }
  }

 private:
  std::vector<MessageCallback> callbacks_;
};

// Types the handler knows, plus none and one it does not.
const char* const TYPES[] = {nullptr,           "hello",        "state",          "shared_gui_state",
                             "control_status",  "hardware_error", "client_connected", "client_disconnected",
                             "reply",           "unheard_of"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto client = std::make_shared<DirectClient>();
  static const auto adapter = [] {
    auto made = std::make_unique<NetworkZYL7000Controller>(nullptr, "127.0.0.1", 8765, client);
    // Callbacks read what they are given, as the window does.
    made->add_state_callback([](const zyl::instrument::DeviceState& state) { (void)to_json(state); });
    made->add_shared_gui_state_callback([](const Json& shared, std::int64_t) { (void)encode_json(shared); });
    return made;
  }();

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const Json message = parse_message(bytes);
    // What we write reads back and writes again to the very same text.
    const std::string text = encode_json(message);
    if (encode_json(parse_message(text)) != text) __builtin_trap();
    for (const char* member : {"state", "identity", "capabilities", "result"}) {
      const Json& value = message.contains(member) ? message[member] : Json();
      try {
        state_from_json(value);
        identity_from_json(value);
        capabilities_from_json(value);
        shutdown_result_from_json(value);
      } catch (const zyl::instrument::ZYLError&) {
      }
    }
    // The message as it came, then under each type the handler knows, so
    // that every branch sees every shape of member.
    client->deliver(message);
    const std::size_t pick = size == 0 ? 0 : data[0] % std::size(TYPES);
    Json typed = message;
    if (TYPES[pick] == nullptr) {
      typed.erase("type");
    } else {
      typed["type"] = TYPES[pick];
    }
    client->deliver(typed);
    (void)adapter->state();
    (void)encode_json(adapter->shared_gui_state());
  } catch (const LinkProtocolError&) {
  }
  FrameAssembler assembler;
  for (std::size_t offset = 0; offset + REPORT_SIZE <= size; offset += REPORT_SIZE) {
    if (const auto frame = parse_frame(data + offset, REPORT_SIZE)) assembler.add(*frame);
  }
  return 0;
}
