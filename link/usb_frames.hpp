#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zyl::link {

// Framing of JSON messages in 64-byte HID reports:
//   "U1", kind, frame id, sequence, total, payload length, 57 payload bytes.
inline constexpr std::uint16_t USB_VID = 0xB001;
inline constexpr std::uint16_t USB_PID = 0x4200;
inline constexpr std::size_t REPORT_SIZE = 64;
inline constexpr std::uint8_t FRAME_MAGIC[2] = {0x55, 0x31};
inline constexpr std::uint8_t FRAME_KIND_REQUEST = 0x51;
inline constexpr std::uint8_t FRAME_KIND_RESPONSE = 0x52;
inline constexpr std::size_t FRAME_HEADER_SIZE = 7;
inline constexpr std::size_t FRAME_PAYLOAD_SIZE = REPORT_SIZE - FRAME_HEADER_SIZE;
inline constexpr std::size_t MAX_FRAMES = 255;
inline constexpr double FRAME_WRITE_DELAY_SECONDS = 0.1;

using Report = std::array<std::uint8_t, REPORT_SIZE>;

// Cuts a message into frames; an empty message is one empty frame. Throws
// LinkProtocolError "USB message is too large" beyond MAX_FRAMES frames.
std::vector<Report> build_frames(std::string_view message, std::uint8_t kind, std::uint8_t frame_id);

struct Frame {
  std::uint8_t kind;
  std::uint8_t frame_id;
  std::uint8_t sequence;
  std::uint8_t total;
  std::string payload;
};

// The frame in a report, or no value when it is none (wrong magic, or a
// payload length above 57).
std::optional<Frame> parse_frame(const std::uint8_t* data, std::size_t length);

// Collects the pieces of one message by sequence number.
class FrameAssembler {
 public:
  // Takes a frame; returns the joined message once every piece is there.
  // Frames with a total of 0 or a sequence not below the total are skipped.
  std::optional<std::string> add(const Frame& frame);
  void reset() { pieces_.clear(); total_ = 0; }

 private:
  std::map<std::uint8_t, std::string> pieces_;
  std::size_t total_ = 0;
};

}  // namespace zyl::link
