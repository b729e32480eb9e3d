#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "update/firmware_errors.hpp"
#include "update/intel_hex.hpp"
#include "update/text.hpp"

namespace zyl::update {

// Receiving side of chunked firmware uploads: one staging session per upload,
// owned by the client (controller) that began it. Chunks arrive strictly in
// sequence, exact retries are tolerated, and finish() checks sizes and
// digests, expands a zlib transfer within the declared size and validates the
// Intel HEX file before anything reaches the bootloader.
//
// Not thread-safe: the server calls it from one thread at a time or guards it
// with its own lock.
class FirmwareUploadStore {
 public:
  explicit FirmwareUploadStore(std::size_t maximum_size = MAX_FIRMWARE_BYTES);

  // Sizes, digests and the encoding are taken as the client sent them (JSON
  // values); the encoding defaults to "identity" when null or empty. Returns
  // the new upload identifier.
  std::string begin(std::string_view owner_id, std::string_view picker_request_id, std::string_view filename,
                    const Json& raw_size, const Json& raw_sha256, const Json& transfer_size,
                    const Json& transfer_sha256, const Json& encoding = nullptr);

  // Returns the number of bytes received so far.
  std::size_t append(std::string_view upload_id, std::string_view owner_id, const Json& offset,
                     std::string_view chunk);

  // The validated image and the session's file name. The session is removed
  // only on success.
  std::pair<IntelHexImage, std::string> finish(std::string_view upload_id, std::string_view owner_id);

  void cancel(std::string_view upload_id, std::string_view owner_id);
  // Drops every session of the owner, silently (the client went away).
  void cancel_owner(std::string_view owner_id);

  std::size_t maximum_size() const { return maximum_size_; }
  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct UploadSession {
    std::string owner_id;
    std::string picker_request_id;
    std::string filename;
    std::size_t raw_size = 0;
    std::string raw_sha256;
    std::size_t transfer_size = 0;
    std::string transfer_sha256;
    std::string encoding;
    std::string payload;
  };

  UploadSession& session(std::string_view upload_id, std::string_view owner_id);
  std::string expand(const UploadSession& session) const;

  std::size_t maximum_size_;
  std::map<std::string, UploadSession, std::less<>> sessions_;
};

// Expands a zlib (RFC 1950) stream that must yield at most raw_size bytes,
// never producing more than raw_size + 1 bytes on the way. Throws
// FirmwareTransferError for a damaged, oversized, truncated or trailed stream.
std::string expand_zlib_bounded(std::string_view compressed, std::size_t raw_size);

}  // namespace zyl::update
