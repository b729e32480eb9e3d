/*
 * Sends a software package or a firmware file to the unit through functions supplied by the
 * caller. Both uploads obtain an id, send base64 chunks in ascending offset order, check the
 * unit's byte count after each one and then commit under that id. Firmware is first checked as
 * Intel HEX, then compressed and hashed. No state is kept between calls, and the remaining
 * functions build texts for the operator.
 */
#include "update/update_upload.hpp"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "update/digest.hpp"

namespace zyl::update {

namespace {

// An empty callback is skipped, since calling an empty std::function would throw. A callback that
// throws cancels the upload just as a failed chunk does.
void report(const UploadProgress& progress, int percent, const std::string& message) {
  if (progress) progress(percent, message);
}

}  // namespace

Json upload_software_package(const SoftwareUploadOperations& unit, const std::string& package_name,
                             std::string_view package, std::size_t chunk_size, const UploadProgress& progress) {
  if (chunk_size == 0) throw std::invalid_argument("chunk size must be positive");
  std::string upload_id;
  try {
    const std::string token = unit.prepare();
    upload_id = unit.begin(token, package_name, static_cast<std::int64_t>(package.size()), sha256_hex(package));
    // substr shortens the last chunk: 2,500 bytes in steps of 1,024 go out as 1,024, 1,024 and
    // 452. An empty package sends no chunk and goes straight to the commit.
    for (std::size_t offset = 0; offset < package.size(); offset += chunk_size) {
      const std::string_view chunk = package.substr(offset, chunk_size);
      const std::int64_t received =
          unit.chunk(upload_id, static_cast<std::int64_t>(offset), encode_base64(chunk));
      // The unit answers with its running total, not the size of this chunk. After the second
      // chunk of that example it must report at least 2,048.
      if (received < static_cast<std::int64_t>(offset + chunk.size())) {
        throw std::runtime_error("The unit did not acknowledge the complete software update chunk");
      }
      const auto percent = static_cast<int>(static_cast<std::uint64_t>(received) * 100 /
                                            std::max<std::uint64_t>(1, package.size()));
      report(progress, std::clamp(percent, 0, 100), "Uploading ZYL software (" + std::to_string(percent) + "%)");
    }
  } catch (...) {
    if (!upload_id.empty() && unit.cancel) {
      // A failing cancel is swallowed so that the rethrow below still passes on the first error,
      // the one that explains the failure.
      try {
        unit.cancel(upload_id);
      } catch (...) {
      }
    }
    throw;
  }
  // Once the commit was sent the unit may already be installing: no cancel.
  try {
    return unit.commit(upload_id);
  } catch (...) {
    if (unit.cancel) {
      try {
        unit.cancel(upload_id);
      } catch (...) {
      }
    }
    throw;
  }
}

std::string compress_zlib(std::string_view bytes) {
  // size goes in as the buffer's capacity, the worst case for this input, and comes back as the
  // stream's real length, hence the resize at the end.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), 9) != Z_OK) {
    throw std::runtime_error("Firmware compression failed");
  }
  out.resize(size);
  return out;
}

CheckedFirmware check_firmware_bytes(const std::string& filename, std::string file_bytes) {
  if (!ends_with_ignoring_case(filename, ".hex")) {
    throw FirmwareImageError("Select a firmware file with a .hex extension");
  }
  CheckedFirmware checked;
  checked.filename = std::filesystem::path(filename).filename().string();
  checked.image = parse_intel_hex(file_bytes, MAX_FIRMWARE_BYTES);
  checked.file = std::move(file_bytes);
  return checked;
}

CheckedFirmware check_firmware_file(const std::filesystem::path& path) {
  const std::string filename = path.filename().string();
  // The extension is judged before anything is read.
  if (!ends_with_ignoring_case(filename, ".hex")) {
    throw FirmwareImageError("Select a firmware file with a .hex extension");
  }
  // Reading stops just past the limit, so a huge file is refused by size.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::filesystem::filesystem_error("Cannot read the firmware file", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // One byte more than the limit: a larger file fills the whole buffer and the parser then refuses
  // it by size, while a file of exactly the limit still passes the size check.
  std::string bytes(MAX_FIRMWARE_BYTES + 1, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer sets the end and fail bits, which is normal here; only the bad
  // bit means a read error. gcount then gives the real length.
  if (file.bad()) {
    throw std::filesystem::filesystem_error("Cannot read the firmware file", path,
                                            std::make_error_code(std::errc::io_error));
  }
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return check_firmware_bytes(filename, std::move(bytes));
}

// Carries two digests: that of the original file, taken from the parser, and that of the
// compressed bytes, so the receiver can check the transfer and the expanded file separately.
PreparedFirmware pack_firmware(const CheckedFirmware& checked) {
  PreparedFirmware firmware;
  firmware.filename = checked.filename;
  firmware.image = checked.image;
  firmware.raw_sha256 = checked.image.sha256;
  firmware.compressed = compress_zlib(checked.file);
  firmware.transfer_sha256 = sha256_hex(firmware.compressed);
  return firmware;
}

PreparedFirmware prepare_firmware_bytes(const std::string& filename, std::string_view file_bytes) {
  return pack_firmware(check_firmware_bytes(filename, std::string(file_bytes)));
}

PreparedFirmware prepare_firmware_file(const std::filesystem::path& path) {
  return pack_firmware(check_firmware_file(path));
}

Json upload_firmware(const FirmwareUploadOperations& unit, const std::string& picker_request_id,
                     const PreparedFirmware& firmware, std::size_t chunk_size, const UploadProgress& progress) {
  if (chunk_size == 0) throw std::invalid_argument("chunk size must be positive");
  std::string upload_id;
  const std::string& data = firmware.compressed;
  try {
    upload_id = unit.begin(picker_request_id, firmware.filename, static_cast<std::int64_t>(firmware.image.raw_size),
                           firmware.raw_sha256, static_cast<std::int64_t>(data.size()), firmware.transfer_sha256,
                           "zlib");
    for (std::size_t offset = 0; offset < data.size(); offset += chunk_size) {
      const std::string_view chunk = std::string_view(data).substr(offset, chunk_size);
      const std::int64_t received = unit.chunk(upload_id, static_cast<std::int64_t>(offset), encode_base64(chunk));
      if (received < static_cast<std::int64_t>(offset + chunk.size())) {
        throw std::runtime_error("Server did not acknowledge the complete firmware chunk");
      }
      const auto percent =
          static_cast<int>(static_cast<std::uint64_t>(received) * 100 / std::max<std::size_t>(1, data.size()));
      report(progress, std::clamp(percent, 0, 100), "Uploading firmware (" + std::to_string(percent) + "%)");
    }
  } catch (...) {
    try {
      // With an id the upload is cancelled; without one, begin did not succeed and the picker
      // request is what remains to be withdrawn.
      if (!upload_id.empty()) {
        if (unit.cancel_upload) unit.cancel_upload(upload_id);
      } else if (unit.cancel_picker) {
        unit.cancel_picker(picker_request_id);
      }
    } catch (...) {
    }
    throw;
  }
  try {
    return unit.commit(upload_id);
  } catch (const std::exception& error) {
    // The upload is not cancelled here, because the unit may have accepted the commit before the
    // answer was lost. Only std::exception types are converted; anything else passes through
    // unchanged.
    throw FirmwareCommitUncertain(error.what());
  }
}

std::string group_thousands(std::uint64_t value) {
  // Commas go in from the right so that the positions still to come are not shifted: 1234567 gets
  // one at 4, then one at 1. Up to three digits the loop does not run.
  std::string digits = std::to_string(value);
  // One character, not a C string: GCC 12 at -O2 warns falsely (-Wrestrict)
  // on inserting a C string.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), 1, ',');
  return digits;
}

std::string firmware_confirmation_text(const std::string& model, const std::string& filename, std::size_t records,
                                       std::size_t bytes) {
  return "Update the connected " + model + " using " + filename + "?\n\nThe validated file contains " +
         group_thousands(records) + " records (" + group_thousands(bytes) +
         " firmware bytes). RF output will stop and the unit must remain powered and connected until completion. "
         "Confirm that this file was released specifically for the " +
         model + ".";
}

std::string software_confirmation_text(const std::string& release, const std::string& serial) {
  return "Install software release " + release + " on ZYL-9220T S/N " + serial +
         "?\n\nThe current Pi software will be backed up. The unit will stop its services, install the protected "
         "package, restart its services, and reboot. Keep the unit powered and connected until it restarts.";
}

}  // namespace zyl::update
