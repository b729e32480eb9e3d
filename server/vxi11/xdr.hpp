#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zyl::server::vxi11 {

// External Data Representation (RFC 4506), the few types ONC RPC and its
// programs here need: 32-bit integers, booleans, and variable-length opaque
// data and strings, each with the bound its interface definition gives.
// Every item is a multiple of four bytes, big-endian.

// Input that is no valid XDR of the expected type: too short, a length
// above its bound, a boolean other than 0 or 1.
class XdrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes from a buffer it does not own; never reads beyond it. Each read
// throws XdrError and leaves the position unchanged when the item does not
// fit or breaks its bound.
class XdrDecoder {
 public:
  explicit XdrDecoder(std::string_view bytes) : bytes_(bytes) {}

  std::uint32_t read_uint32();
  std::int32_t read_int32();
  bool read_bool();
  // opaque<max_length>: the length word, the bytes, the padding to four.
  std::string_view read_opaque(std::size_t max_length);
  // string<max_length>: encoded as opaque data.
  std::string_view read_string(std::size_t max_length) { return read_opaque(max_length); }

  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t position() const { return position_; }
  // What follows the decoded items (a call's arguments after its header).
  std::string_view rest() const { return bytes_.substr(position_); }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Appends to a string it owns.
class XdrEncoder {
 public:
  void write_uint32(std::uint32_t value);
  void write_int32(std::int32_t value) { write_uint32(static_cast<std::uint32_t>(value)); }
  void write_bool(bool value) { write_uint32(value ? 1 : 0); }
  // Throws XdrError above max_length, so a reply never breaks the bound its
  // reader holds it to.
  void write_opaque(std::string_view data, std::size_t max_length = UINT32_MAX);
  void write_string(std::string_view text, std::size_t max_length = UINT32_MAX) { write_opaque(text, max_length); }
  // Bytes already encoded elsewhere (a procedure's results).
  void write_raw(std::string_view bytes) { bytes_.append(bytes); }

  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

}  // namespace zyl::server::vxi11
