/*
 * Makes the input for update tests: firmware files in Intel HEX, software packages, and a scratch
 * folder to write them to. The file contents follow from the arguments alone, so equal calls give
 * equal bytes.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "update/digest.hpp"

namespace zyl::sim::testing {

// One Intel HEX data record of `count` bytes at `address`, checksum included.
inline std::string hex_data_record(unsigned address, unsigned count, unsigned seed = 7) {
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  char hex[16];
  std::snprintf(hex, sizeof hex, ":%02X%04X00", count, address & 0xFFFF);
  std::string line(hex);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned byte = (address * 3 + i * seed) & 0xFF;
    sum += byte;
    std::snprintf(hex, sizeof hex, "%02X", byte);
    line += hex;
  }
  // Two's complement of the sum, so that all bytes of the record add up to 0 modulo 256. For count
  // 1 at address 0x10 the data byte is 0x30, the sum 0x41 and the checksum BF. The outer mask
  // turns 0x100 into 00 when the sum's low byte is 0.
  std::snprintf(hex, sizeof hex, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + hex;
}

// A firmware file of `records` 16-byte data records and the end-of-file record.
inline std::string make_hex_file(unsigned records, unsigned seed = 7) {
  std::string file;
  // Records follow without gaps at 0, 16, 32 and so on; the address field has 16 bits, so it would
  // wrap above 4096 records.
  for (unsigned record = 0; record < records; ++record) file += hex_data_record(record * 16, 16, seed) + "\r\n";
  return file + ":00000001FF\r\n";
}

// A software update package whose header passes the checks; the payload is
// opaque filler.
inline std::string make_package(std::size_t payload_size, const std::string& release = "2026.12 test") {
  std::string payload(payload_size, '\0');
  for (std::size_t i = 0; i < payload_size; ++i) payload[i] = static_cast<char>((i * 131 + 17) & 0xFF);
  const nlohmann::ordered_json metadata{{"format", 1},
                                        {"product", "ZYL-9220T"},
                                        {"release", release},
                                        {"payload_size", payload_size},
                                        {"nonce", "AAAAAAAAAAAAAAAA"},
                                        {"payload_sha256", update::sha256_hex(payload)}};
  const std::string meta = metadata.dump();
  // The explicit length keeps the closing NUL, at which the plain constructor would stop after 7
  // bytes.
  std::string package("ZYLUPD1\0", 8);
  // The header length goes in as four bytes, highest first: 300 becomes 00 00 01 2C.
  const auto m = static_cast<std::uint32_t>(meta.size());
  package += static_cast<char>(m >> 24);
  package += static_cast<char>((m >> 16) & 0xFF);
  package += static_cast<char>((m >> 8) & 0xFF);
  package += static_cast<char>(m & 0xFF);
  return package + meta + payload + std::string(32, '\x5A');
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder under the temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() / ("zyl-update-test-" + update::random_upload_id());
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // Takes the error as a code, since an exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  bool empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace zyl::sim::testing
