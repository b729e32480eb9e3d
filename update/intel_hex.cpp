#include "update/intel_hex.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

#include "update/digest.hpp"
#include "update/text.hpp"

namespace zyl::update {
namespace {

[[noreturn]] void fail(const std::string& message) { throw FirmwareImageError(message); }

std::string line_message(std::size_t line_number, const char* what) {
  return "Intel HEX line " + std::to_string(line_number) + " " + what;
}

// Hexadecimal digit value, or -1.
constexpr std::array<std::int8_t, 256> make_hex_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}
constexpr auto HEX_VALUE = make_hex_table();

// White space that may stand between hexadecimal pairs.
bool is_pair_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_line_break(char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\x1c' || c == '\x1d' || c == '\x1e';
}

// End of the line that starts at `start`: the next line break, or the end.
std::size_t line_end(std::string_view text, std::size_t start) {
  while (start < text.size() && !is_line_break(text[start])) ++start;
  return start;
}

// Where the next line starts after a line ending at `end` (CR LF counting as
// one break).
std::size_t next_line_start(std::string_view text, std::size_t end) {
  if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') return end + 2;
  return end + 1;
}

// The common shape of a record, read in the same pass that finds its end:
// ':' and hexadecimal pairs up to a line break or the end of the file, with
// nothing to strip. Returns false for anything else (white space, odd digits,
// other characters), which the general path then reads.
struct RecordScan {
  std::size_t end = 0;  // the line's end in the file
  std::size_t size = 0;  // bytes decoded
  unsigned sum = 0;
  std::uint8_t head[4] = {};  // byte count, address, type
};

bool scan_plain_record(std::string_view text, std::size_t start, RecordScan& scan) {
  if (text[start] != ':') return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = start + 1;
  std::size_t count = 0;
  unsigned sum = 0;
  while (i + 1 < size) {
    const int high = HEX_VALUE[bytes[i]];
    const int low = HEX_VALUE[bytes[i + 1]];
    if ((high | low) < 0) break;
    const unsigned byte = static_cast<unsigned>(high * 16 + low);
    if (count < 4) scan.head[count] = static_cast<std::uint8_t>(byte);
    sum += byte;
    ++count;
    i += 2;
  }
  if (i < size && !is_line_break(text[i])) return false;
  scan.end = i;
  scan.size = count;
  scan.sum = sum;
  return true;
}

// Decodes hexadecimal pairs, skipping white space between pairs. Returns
// false on any other character.
bool decode_pairs(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_pair_separator(text[i])) {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const int high = HEX_VALUE[static_cast<unsigned char>(text[i])];
    const int low = HEX_VALUE[static_cast<unsigned char>(text[i + 1])];
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace

// One pass over the lines: a plain record is decoded while its end is found;
// anything else goes through the general path, which strips and allows white
// space between pairs. Both give the same records and the same first fault.
IntelHexImage parse_intel_hex(std::string_view file_bytes, std::size_t maximum_size) {
  if (file_bytes.empty()) fail("The selected firmware file is empty");
  if (file_bytes.size() > maximum_size) {
    fail("Firmware file exceeds the " + std::to_string(maximum_size / 1048576) + " MiB limit");
  }
  // Without an early exit, so that the compiler can check many bytes at once;
  // the line feeds counted on the way size the list of lines.
  unsigned char all_bits = 0;
  std::size_t line_feeds = 0;
  for (const char c : file_bytes) {
    all_bits |= static_cast<unsigned char>(c);
    line_feeds += c == '\n';
  }
  if (all_bits > 127) fail("Firmware must be an ASCII Intel HEX file");

  IntelHexImage image;
  image.lines.reserve(line_feeds + 1);
  bool seen_eof = false;
  bool seen_data = false;
  std::vector<std::uint8_t> record;
  RecordScan scan;
  std::size_t line_number = 0;
  for (std::size_t start = 0; start < file_bytes.size();) {
    ++line_number;
    std::string_view line;
    std::size_t size = 0;
    unsigned sum = 0;
    const std::uint8_t* head = nullptr;
    std::size_t end = 0;
    if (scan_plain_record(file_bytes, start, scan)) {
      end = scan.end;
      line = file_bytes.substr(start, end - start);
      if (seen_eof) fail("Intel HEX contains records after the EOF record");
      if (scan.size < 5) fail(line_message(line_number, "has an invalid length"));
      size = scan.size;
      sum = scan.sum;
      head = scan.head;
    } else {
      end = line_end(file_bytes, start);
      line = strip_ascii(file_bytes.substr(start, end - start));
      if (line.empty()) fail(line_message(line_number, "is blank"));
      if (seen_eof) fail("Intel HEX contains records after the EOF record");
      if (line.front() != ':') fail(line_message(line_number, "does not start with ':'"));
      const std::string_view body = line.substr(1);
      if (body.size() < 10 || body.size() % 2 != 0) fail(line_message(line_number, "has an invalid length"));
      if (!decode_pairs(body, record)) fail(line_message(line_number, "contains non-hexadecimal data"));
      size = record.size();
      for (auto b : record) sum += b;
      head = record.data();
    }
    const std::size_t count = head[0];
    if (size != count + 5) fail(line_message(line_number, "byte count does not match its data"));
    if (sum % 256 != 0) fail(line_message(line_number, "checksum is invalid"));
    const unsigned address = head[1] * 256u + head[2];
    const unsigned type = head[3];
    if (type > 5) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", type);
      fail(line_message(line_number, "uses unsupported record type ") + hex);
    }
    if (type == 0) seen_data = true;
    if (type == 1) {
      if (count != 0 || address != 0) fail("Intel HEX EOF record is malformed");
      seen_eof = true;
    }
    image.byte_count += count;
    image.lines.emplace_back(line);
    start = next_line_start(file_bytes, end);
  }
  if (line_number == 0) fail("The selected firmware file contains no records");
  if (!seen_eof) fail("Intel HEX file has no EOF record");
  if (!seen_data) fail("Intel HEX file contains no firmware data records");
  image.raw_size = file_bytes.size();
  image.sha256 = sha256_hex(file_bytes);
  return image;
}

std::string valid_sha256(std::string_view text) {
  const std::string digest = to_lower_ascii(strip_ascii(text));
  const bool ok = digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!ok) throw FirmwareTransferError("Firmware SHA-256 value is invalid");
  return digest;
}

}  // namespace zyl::update
