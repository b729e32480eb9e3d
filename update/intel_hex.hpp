#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "update/firmware_errors.hpp"

namespace zyl::update {

// A validated Intel HEX file, kept as the bootloader will receive it.
struct IntelHexImage {
  // Every record line in file order, with its ':' and without surrounding
  // white space; extended-address and end-of-file records included.
  std::vector<std::string> lines;
  // Sum of the byte-count fields of all records.
  std::size_t byte_count = 0;
  // Size of the file in bytes.
  std::size_t raw_size = 0;
  // SHA-256 of the whole file, lower-case hexadecimal.
  std::string sha256;
};

// Validates a complete Intel HEX file; throws FirmwareImageError at the first
// fault found.
IntelHexImage parse_intel_hex(std::string_view file_bytes, std::size_t maximum_size = MAX_FIRMWARE_BYTES);

// A declared SHA-256 digest, stripped and lower-cased; throws
// FirmwareTransferError unless it is exactly 64 hexadecimal digits.
std::string valid_sha256(std::string_view text);

}  // namespace zyl::update
