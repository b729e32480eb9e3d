// Drives one upload through the store: the first byte picks the encoding,
// the chunk size and whether chunks are retried; the next two give the
// declared file size for compressed uploads; the rest is the transfer.
// Identity uploads declare the true file digest, so well-formed inputs reach
// the Intel HEX check. Only firmware errors may come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/digest.hpp"
#include "update/firmware_upload_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zyl::update;
  if (size < 4) return 0;
  const unsigned flags = data[0];
  const bool zlib = (flags & 1) != 0;
  const bool retry = (flags & 2) != 0;
  const std::size_t chunk = 1 + (flags >> 2);
  const std::string transfer(reinterpret_cast<const char*>(data) + 3, size - 3);
  const std::size_t raw_size = zlib ? 1 + (data[1] | (data[2] << 8)) : transfer.size();
  const std::string raw_sha = zlib ? std::string(64, '0') : sha256_hex(transfer);

  FirmwareUploadStore store(1 << 20);
  try {
    const std::string id = store.begin("fuzz", "request", "fuzz.hex", raw_size, raw_sha, transfer.size(),
                                       sha256_hex(transfer), zlib ? "zlib" : "identity");
    std::size_t received = 0;
    for (std::size_t offset = 0; offset < transfer.size(); offset += chunk) {
      const std::string piece = transfer.substr(offset, chunk);
      const std::size_t now = store.append(id, "fuzz", offset, piece);
      if (now != offset + piece.size() || now <= received) std::abort();
      if (retry && store.append(id, "fuzz", offset, piece) != now) std::abort();
      received = now;
    }
    const auto [image, name] = store.finish(id, "fuzz");
    if (image.raw_size != raw_size || name != "fuzz.hex" || store.session_count() != 0) std::abort();
  } catch (const FirmwareError&) {
  }
  // The bounded decoder on its own, with a small bound.
  try {
    const std::string out = expand_zlib_bounded(transfer, 1 + data[1]);
    if (out.size() > 1u + data[1]) std::abort();
  } catch (const FirmwareTransferError&) {
  }
  return 0;
}
