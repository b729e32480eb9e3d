// Whatever a peer sends must either parse or be refused: never crash, never
// hang. Feeds the bytes to the line parser, the record conversions, the
// encoder (which must read back what it writes) and the USB frame reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "instrument/errors.hpp"
#include "link/json_line.hpp"
#include "link/record_json.hpp"
#include "link/usb_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zyl::link;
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
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  }
  FrameAssembler assembler;
  for (std::size_t offset = 0; offset + REPORT_SIZE <= size; offset += REPORT_SIZE) {
    if (const auto frame = parse_frame(data + offset, REPORT_SIZE)) assembler.add(*frame);
  }
  return 0;
}
