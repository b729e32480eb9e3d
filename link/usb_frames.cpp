/*
 * Cuts a text message into fixed-size HID reports and joins received ones back into a message.
 * build_frames() writes the header bytes that parse_frame() reads, so the two must change
 * together. FrameAssembler gathers parsed frames until it holds as many pieces as their headers
 * announce; comparing kind and frame id is left to its caller.
 */
#include "link/usb_frames.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "link/errors.hpp"

namespace zyl::link {

std::vector<Report> build_frames(std::string_view message, std::uint8_t kind, std::uint8_t frame_id) {
  // Rounds up: 58 bytes give (58 + 56) / 57 = 2 frames. The largest message is 255 * 57 = 14535
  // bytes.
  const std::size_t total = std::max<std::size_t>(1, (message.size() + FRAME_PAYLOAD_SIZE - 1) / FRAME_PAYLOAD_SIZE);
  if (total > MAX_FRAMES) throw LinkProtocolError("USB message is too large");
  std::vector<Report> frames(total);
  for (std::size_t sequence = 0; sequence < total; ++sequence) {
    Report& report = frames[sequence];
    report.fill(0);
    const std::string_view piece = message.substr(std::min(message.size(), sequence * FRAME_PAYLOAD_SIZE), FRAME_PAYLOAD_SIZE);
    report[0] = FRAME_MAGIC[0];
    report[1] = FRAME_MAGIC[1];
    report[2] = kind;
    report[3] = frame_id;
    report[4] = static_cast<std::uint8_t>(sequence);
    report[5] = static_cast<std::uint8_t>(total);
    report[6] = static_cast<std::uint8_t>(piece.size());
    std::memcpy(report.data() + FRAME_HEADER_SIZE, piece.data(), piece.size());
  }
  return frames;
}

std::optional<Frame> parse_frame(const std::uint8_t* data, std::size_t length) {
  if (length < FRAME_HEADER_SIZE || data[0] != FRAME_MAGIC[0] || data[1] != FRAME_MAGIC[1]) return std::nullopt;
  const std::size_t payload_length = data[6];
  if (payload_length > FRAME_PAYLOAD_SIZE) return std::nullopt;
  Frame frame{data[2], data[3], data[4], data[5], {}};
  const std::size_t available = length - FRAME_HEADER_SIZE;
  // A report cut short yields only the bytes that arrived, even if its header states more.
  frame.payload.assign(reinterpret_cast<const char*>(data + FRAME_HEADER_SIZE), std::min(payload_length, available));
  return frame;
}

std::optional<std::string> FrameAssembler::add(const Frame& frame) {
  if (frame.total == 0 || frame.sequence >= frame.total) return std::nullopt;
  if (total_ != frame.total) {
    // A different total means a different message; start over.
    pieces_.clear();
    total_ = frame.total;
  }
  pieces_[frame.sequence] = frame.payload;
  if (pieces_.size() < total_) return std::nullopt;
  std::string message;
  // The map is ordered by sequence, so arrival order does not matter, and a repeated frame has
  // only replaced its own piece.
  for (const auto& [sequence, piece] : pieces_) message += piece;
  pieces_.clear();
  total_ = 0;
  return message;
}

}  // namespace zyl::link
