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

// Splits at every line break (CR LF counting as one); a break at the very end
// does not start a further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_line_break(text[i])) {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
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

IntelHexImage parse_intel_hex(std::string_view file_bytes, std::size_t maximum_size) {
  if (file_bytes.empty()) fail("The selected firmware file is empty");
  if (file_bytes.size() > maximum_size) {
    fail("Firmware file exceeds the " + std::to_string(maximum_size / 1048576) + " MiB limit");
  }
  for (char c : file_bytes) {
    if (static_cast<unsigned char>(c) > 127) fail("Firmware must be an ASCII Intel HEX file");
  }
  const auto raw_lines = split_lines(file_bytes);
  if (raw_lines.empty()) fail("The selected firmware file contains no records");

  IntelHexImage image;
  image.lines.reserve(raw_lines.size());
  bool seen_eof = false;
  bool seen_data = false;
  std::vector<std::uint8_t> record;
  std::size_t line_number = 0;
  for (const auto raw : raw_lines) {
    ++line_number;
    const std::string_view line = strip_ascii(raw);
    if (line.empty()) fail(line_message(line_number, "is blank"));
    if (seen_eof) fail("Intel HEX contains records after the EOF record");
    if (line.front() != ':') fail(line_message(line_number, "does not start with ':'"));
    const std::string_view body = line.substr(1);
    if (body.size() < 10 || body.size() % 2 != 0) fail(line_message(line_number, "has an invalid length"));
    if (!decode_pairs(body, record)) fail(line_message(line_number, "contains non-hexadecimal data"));
    const std::size_t count = record[0];
    if (record.size() != count + 5) fail(line_message(line_number, "byte count does not match its data"));
    unsigned sum = 0;
    for (auto b : record) sum += b;
    if (sum % 256 != 0) fail(line_message(line_number, "checksum is invalid"));
    const unsigned address = record[1] * 256u + record[2];
    const unsigned type = record[3];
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
  }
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
