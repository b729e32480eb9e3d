/*
 * Helpers for the update tests: whole-file reads and writes, Intel HEX text built record by
 * record, and zlib compression in memory. The HEX image builder relies on the single-record
 * builder for its checksums, so a test needs to choose only a record count. Failures come back as
 * std::runtime_error.
 */
#pragma once

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace zyl::update::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The objcopy-made image of the test program.
inline std::string real_firmware_hex() { return read_file(ZYL_TEST_FIRMWARE_HEX); }

// One Intel HEX record with a correct checksum.
inline std::string hex_record(unsigned type, unsigned address, const std::vector<unsigned>& data) {
  // For type 0, address 0 and data 1, 2, 3, 4 the bytes are 04 00 00 00 01 02 03 04. They sum to
  // 14, so the checksum is 256 - 14 = 242 and the record reads :0400000001020304F2.
  std::vector<unsigned> bytes{static_cast<unsigned>(data.size()), (address >> 8) & 0xFF, address & 0xFF, type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (unsigned b : bytes) sum += b;
  // The outer modulo turns 256 into 0 when the sum is a multiple of 256.
  bytes.push_back((256 - sum % 256) % 256);
  std::string line = ":";
  char pair[3];
  for (unsigned b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b & 0xFF);
    line += pair;
  }
  return line;
}

// An image of n records: n - 1 data records of 16 bytes and the EOF record.
inline std::string hex_file_of_records(std::size_t n) {
  std::string text;
  // Written as i + 1 < n because n - 1 would wrap round for n = 0; both 0 and 1 give the EOF
  // record alone.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::vector<unsigned> data;
    for (unsigned k = 0; k < 16; ++k) data.push_back(static_cast<unsigned>((i * 16 + k) & 0xFF));
    // Addresses wrap at 64 KiB: record 4096 starts at address 0 again.
    text += hex_record(0, static_cast<unsigned>((i * 16) & 0xFFFF), data) + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

inline std::string zlib_compress(std::string_view data, int level = 9) {
  // size goes in as the worst-case capacity and comes back as the length actually written, which
  // the resize below trims to.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

}  // namespace zyl::update::testing
