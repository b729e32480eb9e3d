/*
 * Stages firmware uploads in memory and hands one over only when its sizes, digests and Intel HEX
 * content hold up. A session is opened from the client's declarations, its payload grows chunk by
 * chunk, and finishing checks the transferred bytes, then the expanded file, then the records in
 * it. The session map is the state shared by these steps, and access by upload identifier also
 * requires the matching owner. A failed append or finish throws and leaves the session staged.
 */
#include "update/firmware_upload_store.hpp"

#include <zlib.h>

#include <climits>
#include <optional>

#include "update/digest.hpp"

namespace zyl::update {
namespace {

[[noreturn]] void fail(const std::string& message) { throw FirmwareTransferError(message); }

const char* const EXCEEDS = "Expanded firmware exceeds its declared size";
const char* const INVALID = "Compressed firmware data is invalid";
const char* const TRAILING = "Compressed firmware data has unexpected trailing content";

std::int64_t size_metadata(const Json& value) {
  const std::optional<std::int64_t> size = json_integer(value);
  if (!size) fail("Firmware size metadata is invalid");
  return *size;
}

std::size_t size_in_range(std::int64_t size, std::size_t maximum, const char* range_message) {
  // Values below 1 are refused before the cast, so a negative size is never converted to unsigned.
  if (size < 1 || static_cast<std::uint64_t>(size) > maximum) fail(range_message);
  return static_cast<std::size_t>(size);
}

// Ties zlib's internal state to a scope, so inflateEnd also runs when fail() throws in the middle
// of a stream. Copying is disabled because two copies would release the same state.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&stream_) != Z_OK) fail(INVALID);
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* operator->() { return &stream_; }
  z_stream* get() { return &stream_; }

 private:
  // The zero initialisation is needed: inflateInit reads the allocator fields, and null selects
  // zlib's own allocators.
  z_stream stream_{};
};

}  // namespace

// The one spare byte is what reveals an oversized stream. With raw_size 100 the buffer holds 101
// bytes: a fitting stream ends with at least one byte free, while a longer one fills the buffer
// and is refused.
std::string expand_zlib_bounded(std::string_view compressed, std::size_t raw_size) {
  // The output buffer is the bound: inflate cannot write past raw_size + 1.
  std::string out(raw_size + 1, '\0');
  Inflater z;
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  // Starting at zero makes the first pass of the loop hand out the first output slice.
  z->avail_out = 0;
  std::size_t in_left = compressed.size();
  std::size_t out_left = out.size();
  auto* in_next = reinterpret_cast<const Bytef*>(compressed.data());
  z->next_in = const_cast<Bytef*>(in_next);
  int status = Z_OK;
  while (true) {
    // zlib counts in unsigned int; feed it in slices.
    if (z->avail_in == 0 && in_left > 0) {
      const auto slice = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
      z->avail_in = slice;
      // in_left and out_left count only bytes not yet offered to zlib; what is offered but unused
      // stays in avail_in and avail_out.
      in_left -= slice;
    }
    if (z->avail_out == 0 && out_left > 0) {
      const auto slice = static_cast<uInt>(std::min<std::size_t>(out_left, UINT_MAX));
      z->avail_out = slice;
      out_left -= slice;
    }
    const uInt avail_in_before = z->avail_in;
    const uInt avail_out_before = z->avail_out;
    status = inflate(z.get(), Z_NO_FLUSH);
    if (status == Z_STREAM_END) break;
    // Z_BUF_ERROR is not listed because it only means that no progress was possible, which the
    // checks below turn into a break.
    if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_STREAM_ERROR || status == Z_MEM_ERROR) {
      fail(INVALID);
    }
    const bool output_full = z->avail_out == 0 && out_left == 0;
    if (output_full) break;
    // No progress: the input is used up before the stream ended.
    if (z->avail_in == avail_in_before && z->avail_out == avail_out_before) break;
  }
  // Subtracts both the space never offered and the space offered but unused: 101 - 0 - 1 = 100
  // bytes produced.
  const std::size_t produced = out.size() - out_left - z->avail_out;
  const std::size_t unconsumed = in_left + z->avail_in;
  if (produced > raw_size) fail(EXCEEDS);
  if (status != Z_STREAM_END) {
    if (unconsumed > 0 && z->avail_out == 0 && out_left == 0) fail(EXCEEDS);
    fail(TRAILING);  // truncated: the stream never reached its end
  }
  // Input left after a complete stream is refused even though the data before it expanded
  // properly.
  if (unconsumed > 0) fail(TRAILING);
  // The result may be shorter than raw_size; finish() requires the exact size.
  out.resize(produced);
  return out;
}

FirmwareUploadStore::FirmwareUploadStore(std::size_t maximum_size) : maximum_size_(maximum_size) {}

std::string FirmwareUploadStore::begin(std::string_view owner_id, std::string_view picker_request_id,
                                       std::string_view filename, const Json& raw_size, const Json& raw_sha256,
                                       const Json& transfer_size, const Json& transfer_sha256,
                                       const Json& encoding) {
  UploadSession session;
  session.owner_id = std::string(strip_ascii(owner_id));
  session.picker_request_id = std::string(strip_ascii(picker_request_id));
  session.filename = std::string(strip_ascii(filename));
  // Tested after stripping, so an identifier made only of white space counts as missing.
  if (session.owner_id.empty() || session.picker_request_id.empty()) {
    fail("Firmware upload owner and request ID are required");
  }
  if (!ends_with_ignoring_case(session.filename, ".hex")) fail("Only .hex firmware files are accepted");
  if (session.filename.find_first_of("/\\") != std::string::npos || session.filename == "." ||
      session.filename == "..") {
    fail("Firmware filename must not contain a path");
  }
  // Both sizes must read as integers before either range is judged.
  const std::int64_t raw = size_metadata(raw_size);
  const std::int64_t transfer = size_metadata(transfer_size);
  session.raw_size = size_in_range(raw, maximum_size_, "Firmware image size is outside the allowed range");
  session.transfer_size = size_in_range(transfer, maximum_size_, "Firmware transfer size is outside the allowed range");
  session.encoding = json_is_empty(encoding) ? "identity" : to_lower_ascii(strip_ascii(json_text(encoding)));
  if (session.encoding != "zlib" && session.encoding != "identity") fail("Unsupported firmware transfer encoding");
  // A value that is not a JSON string is passed on as empty text, which valid_sha256 refuses like
  // any malformed digest.
  session.raw_sha256 = valid_sha256(raw_sha256.is_string() ? raw_sha256.get<std::string>() : std::string());
  session.transfer_sha256 =
      valid_sha256(transfer_sha256.is_string() ? transfer_sha256.get<std::string>() : std::string());

  std::string id = random_upload_id();
  while (sessions_.count(id) != 0) id = random_upload_id();
  // Stored only after every check has passed, so a refused begin() leaves no session behind.
  sessions_.emplace(id, std::move(session));
  return id;
}

// The reference points into the map and is valid only until that session is erased.
FirmwareUploadStore::UploadSession& FirmwareUploadStore::session(std::string_view upload_id,
                                                                std::string_view owner_id) {
  const auto it = sessions_.find(upload_id);
  if (it == sessions_.end()) fail("Firmware upload session was not found");
  if (it->second.owner_id != owner_id) fail("Firmware upload belongs to a different controller");
  return it->second;
}

std::size_t FirmwareUploadStore::append(std::string_view upload_id, std::string_view owner_id, const Json& offset,
                                        std::string_view chunk) {
  UploadSession& s = session(upload_id, owner_id);
  const std::optional<std::int64_t> position = json_integer(offset);
  if (!position || *position < 0) fail("Firmware chunk offset is invalid");
  if (chunk.empty()) fail("Firmware chunk is empty");
  const std::size_t received = s.payload.size();
  const auto start = static_cast<std::uint64_t>(*position);
  // An offset below the received count is a retry. With 300 bytes staged, the same 100 bytes at
  // offset 200 return 300 and add nothing; 100 bytes at offset 250 would reach past the staged
  // data and are refused.
  if (start < received) {
    const bool inside = chunk.size() <= received - start;
    if (inside && std::string_view(s.payload).substr(start, chunk.size()) == chunk) return received;
    fail("Retried firmware chunk does not match staged data");
  }
  if (start > received) {
    fail("Firmware chunk offset " + std::to_string(start) + " does not match expected offset " +
         std::to_string(received));
  }
  // The payload never grows beyond transfer_size, so the subtraction cannot wrap. With 1000
  // declared and 900 received, a chunk of 101 bytes is refused.
  if (chunk.size() > s.transfer_size - received) fail("Firmware upload exceeds its declared size");
  s.payload.append(chunk);
  return s.payload.size();
}

std::string FirmwareUploadStore::expand(const UploadSession& s) const {
  if (s.encoding == "zlib") return expand_zlib_bounded(s.payload, s.raw_size);
  return s.payload;
}

std::pair<IntelHexImage, std::string> FirmwareUploadStore::finish(std::string_view upload_id,
                                                                  std::string_view owner_id) {
  UploadSession& s = session(upload_id, owner_id);
  if (s.payload.size() != s.transfer_size) {
    fail("Firmware upload is incomplete (" + std::to_string(s.payload.size()) + " of " +
         std::to_string(s.transfer_size) + " bytes)");
  }
  // Checked before expansion, so damage in transit is reported as such and not as a decompression
  // error.
  if (sha256_hex(s.payload) != s.transfer_sha256) fail("Transferred firmware SHA-256 does not match");
  const std::string file = expand(s);
  // Catches a zlib stream that expands to less than declared, and an identity transfer whose two
  // declared sizes differ.
  if (file.size() != s.raw_size) fail("Expanded firmware size does not match");
  if (sha256_hex(file) != s.raw_sha256) fail("Firmware image SHA-256 does not match");
  IntelHexImage image = parse_intel_hex(file, maximum_size_);
  // Copied before the erase below, which destroys the session that s refers to.
  std::string filename = s.filename;
  sessions_.erase(sessions_.find(upload_id));
  return {std::move(image), std::move(filename)};
}

void FirmwareUploadStore::cancel(std::string_view upload_id, std::string_view owner_id) {
  // Called for its checks alone: an unknown identifier throws here, so the erase below never
  // receives the end iterator.
  session(upload_id, owner_id);
  sessions_.erase(sessions_.find(upload_id));
}

void FirmwareUploadStore::cancel_owner(std::string_view owner_id) {
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.owner_id == owner_id; });
}

}  // namespace zyl::update
