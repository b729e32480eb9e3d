/*
 * Turns 32-bit words, booleans and length-prefixed bytes into big-endian XDR and back. Both
 * directions build on the 32-bit word: signed integers, booleans and length prefixes are read
 * through read_uint32, and write_opaque emits its length through write_uint32. The decoder's reads
 * share one position, so items must be read in the order they were written.
 */
#include "server/vxi11/xdr.hpp"

#include <string>

namespace zyl::server::vxi11 {

namespace {

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
constexpr std::size_t padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

}  // namespace

std::uint32_t XdrDecoder::read_uint32() {
  if (remaining() < 4) throw XdrError("XDR data ends inside an integer");
  // Unsigned bytes keep values from 0x80 up from sign-extending into the higher bits.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + position_);
  position_ += 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int32_t XdrDecoder::read_int32() { return static_cast<std::int32_t>(read_uint32()); }

bool XdrDecoder::read_bool() {
  const std::size_t start = position_;
  const std::uint32_t value = read_uint32();
  if (value > 1) {
    // read_uint32 has already stepped past the word, so step back before throwing.
    position_ = start;
    throw XdrError("XDR boolean of value " + std::to_string(value));
  }
  return value == 1;
}

std::string_view XdrDecoder::read_opaque(std::size_t max_length) {
  const std::size_t start = position_;
  const std::uint32_t length = read_uint32();
  if (length > max_length) {
    position_ = start;
    throw XdrError("XDR data of " + std::to_string(length) + " bytes, more than its bound of " +
                   std::to_string(max_length));
  }
  // The length came from the peer: compare before any sum can wrap.
  if (length > remaining() || padded(length) > remaining()) {
    position_ = start;
    throw XdrError("XDR data of " + std::to_string(length) + " bytes, more than the message holds");
  }
  // A view into the decoder's buffer, not a copy: it must not outlive those bytes.
  const std::string_view data = bytes_.substr(position_, length);
  position_ += padded(length);
  return data;
}

void XdrEncoder::write_uint32(std::uint32_t value) {
  const char word[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                        static_cast<char>(value)};
  bytes_.append(word, 4);
}

void XdrEncoder::write_opaque(std::string_view data, std::size_t max_length) {
  // Checked before anything is appended, so a refused item leaves the output unchanged.
  if (data.size() > max_length || data.size() > UINT32_MAX) {
    throw XdrError("XDR data of " + std::to_string(data.size()) + " bytes, more than its bound of " +
                   std::to_string(max_length));
  }
  write_uint32(static_cast<std::uint32_t>(data.size()));
  bytes_.append(data);
  bytes_.append(padded(data.size()) - data.size(), '\0');
}

}  // namespace zyl::server::vxi11
