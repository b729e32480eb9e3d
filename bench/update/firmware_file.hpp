#pragma once

#include <cstddef>
#include <string>

// The benchmarks' firmware: an Intel HEX file of pseudo-random code, the same
// bytes on every run.
namespace zyl::bench {

// One record with its checksum.
inline std::string hex_record(unsigned type, unsigned address, const unsigned char* data, unsigned count) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string line = ":";
  unsigned sum = 0;
  auto put = [&](unsigned byte) {
    line += DIGITS[(byte >> 4) & 0xF];
    line += DIGITS[byte & 0xF];
    sum += byte;
  };
  put(count);
  put((address >> 8) & 0xFF);
  put(address & 0xFF);
  put(type);
  for (unsigned i = 0; i < count; ++i) put(data[i]);
  put((256 - sum % 256) % 256);
  return line + "\r\n";
}

// 32-byte data records and an extended linear address record every 64 KiB,
// up to `limit` bytes of file, end-of-file record included.
inline std::string firmware_file(std::size_t limit) {
  std::string file;
  file.reserve(limit);
  unsigned seed = 12345;
  unsigned char data[32];
  unsigned long address = 0x08000000;
  const std::string end = ":00000001FF\r\n";
  for (;;) {
    std::string next;
    if ((address & 0xFFFF) == 0) {
      const unsigned char upper[2] = {static_cast<unsigned char>(address >> 24), static_cast<unsigned char>(address >> 16)};
      next += hex_record(4, 0, upper, 2);
    }
    for (auto& b : data) {
      seed = seed * 1103515245u + 12345u;
      // Mostly small values, as machine code tends to be, so it compresses.
      b = static_cast<unsigned char>((seed >> 16) % 64);
    }
    next += hex_record(0, address & 0xFFFF, data, 32);
    if (file.size() + next.size() + end.size() > limit) break;
    file += next;
    address += 32;
  }
  return file + end;
}

}  // namespace zyl::bench
