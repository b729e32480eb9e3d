#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "update/intel_hex.hpp"
#include "update/text.hpp"

// The client side of both update uploads, as the laptop window and the
// scripted tool run them. The unit's operations come in as plain functions
// (the remote adapter's, bound by the caller), so this stays free of the link.
namespace zyl::update {

// Chunk sizes of both uploads: the network link takes large chunks, the USB
// HID bridge small ones (57 bytes per report, 0.1 s between reports).
inline constexpr std::size_t NETWORK_CHUNK_BYTES = 24576;
inline constexpr std::size_t USB_CHUNK_BYTES = 1024;

// Bytes per upload chunk for a client on the USB-B bridge or on the network.
inline std::size_t upload_chunk_bytes(bool over_usb) { return over_usb ? USB_CHUNK_BYTES : NETWORK_CHUNK_BYTES; }

// Percent (0 to 100) and a text for the operator.
using UploadProgress = std::function<void(int percent, const std::string& message)>;

// The unit's software update operations.
struct SoftwareUploadOperations {
  std::function<std::string()> prepare;  // the request token
  std::function<std::string(const std::string& request_token, const std::string& filename, std::int64_t package_size,
                            const std::string& package_sha256)>
      begin;  // the upload id
  std::function<std::int64_t(const std::string& upload_id, std::int64_t offset, const std::string& base64)>
      chunk;                                                // bytes the unit holds
  std::function<Json(const std::string& upload_id)> commit;  // the whole reply
  std::function<void(const std::string& upload_id)> cancel;
};

// Uploads one package and commits it. Progress is reported after every
// acknowledged chunk ("Uploading ZYL software ({percent}%)"). Returns the
// commit's reply. Any failure before the commit returned cancels the upload
// on the unit (best effort) and is passed on; the unit never installs a
// partial package.
Json upload_software_package(const SoftwareUploadOperations& unit, const std::string& package_name,
                             std::string_view package, std::size_t chunk_size, const UploadProgress& progress = {});

// A firmware file checked and packed for its upload.
struct PreparedFirmware {
  std::string filename;  // without folders
  IntelHexImage image;
  std::string raw_sha256;
  std::string compressed;  // zlib (RFC 1950), level 9
  std::string transfer_sha256;
};

// A chosen firmware file that passed the checks, not yet packed.
struct CheckedFirmware {
  std::string filename;  // without folders
  std::string file;      // the whole file
  IntelHexImage image;
};
// The picker's checks (below) alone, and the packing that follows them.
CheckedFirmware check_firmware_file(const std::filesystem::path& path);
CheckedFirmware check_firmware_bytes(const std::string& filename, std::string file_bytes);
PreparedFirmware pack_firmware(const CheckedFirmware& checked);

// The picker's checks of a chosen file: the extension (".hex", any case),
// then the whole file as Intel HEX within MAX_FIRMWARE_BYTES. Throws
// FirmwareImageError with the operator's text, or
// std::filesystem::filesystem_error when the file cannot be read.
PreparedFirmware prepare_firmware_file(const std::filesystem::path& path);
// The same for bytes already read.
PreparedFirmware prepare_firmware_bytes(const std::string& filename, std::string_view file_bytes);

// zlib stream of the bytes at compression level 9.
std::string compress_zlib(std::string_view bytes);

// The unit's firmware upload operations.
struct FirmwareUploadOperations {
  std::function<std::string(const std::string& picker_request_id, const std::string& filename, std::int64_t raw_size,
                            const std::string& raw_sha256, std::int64_t transfer_size,
                            const std::string& transfer_sha256, const std::string& encoding)>
      begin;
  std::function<std::int64_t(const std::string& upload_id, std::int64_t offset, const std::string& base64)> chunk;
  std::function<Json(const std::string& upload_id)> commit;
  std::function<void(const std::string& upload_id)> cancel_upload;
  std::function<void(const std::string& picker_request_id)> cancel_picker;
};

// The commit was sent but its answer did not come back: the whole file went
// out, and only the unit's reported state can tell how it ended.
class FirmwareCommitUncertain : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Uploads the compressed file in chunks and commits it. Before the commit
// starts, a failure cancels the upload (or, with no upload yet, the picker
// request) and is passed on as it came; a failure of the commit itself is
// thrown as FirmwareCommitUncertain with the failure's text.
Json upload_firmware(const FirmwareUploadOperations& unit, const std::string& picker_request_id,
                     const PreparedFirmware& firmware, std::size_t chunk_size, const UploadProgress& progress = {});

// A unit's update requests as the operations above: `Unit` is the remote
// adapter (or anything with its update requests), which must outlive them.
template <class Unit>
SoftwareUploadOperations software_upload_operations(Unit& unit) {
  SoftwareUploadOperations operations;
  operations.prepare = [&unit] { return unit.prepare_software_update(); };
  operations.begin = [&unit](const std::string& token, const std::string& name, std::int64_t size,
                             const std::string& sha256) { return unit.begin_software_update(token, name, size, sha256); };
  operations.chunk = [&unit](const std::string& id, std::int64_t offset, const std::string& data) {
    return unit.upload_software_update_chunk(id, offset, data);
  };
  operations.commit = [&unit](const std::string& id) -> Json { return unit.commit_software_update(id); };
  operations.cancel = [&unit](const std::string& id) { unit.cancel_software_update(id); };
  return operations;
}

template <class Unit>
FirmwareUploadOperations firmware_upload_operations(Unit& unit) {
  FirmwareUploadOperations operations;
  operations.begin = [&unit](const std::string& picker, const std::string& name, std::int64_t raw_size,
                             const std::string& raw_sha256, std::int64_t transfer_size,
                             const std::string& transfer_sha256, const std::string& encoding) {
    return unit.begin_firmware_upload(picker, name, raw_size, raw_sha256, transfer_size, transfer_sha256, encoding);
  };
  operations.chunk = [&unit](const std::string& id, std::int64_t offset, const std::string& data) {
    return unit.upload_firmware_chunk(id, offset, data);
  };
  operations.commit = [&unit](const std::string& id) -> Json { return unit.commit_firmware_upload(id); };
  operations.cancel_upload = [&unit](const std::string& id) { unit.cancel_firmware_upload(id); };
  operations.cancel_picker = [&unit](const std::string& picker) { unit.cancel_firmware_picker(picker); };
  return operations;
}

// 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t value);

// The question asked before a firmware file is uploaded.
std::string firmware_confirmation_text(const std::string& model, const std::string& filename, std::size_t records,
                                       std::size_t bytes);
// The question asked before a software package is uploaded.
std::string software_confirmation_text(const std::string& release, const std::string& serial);

}  // namespace zyl::update
