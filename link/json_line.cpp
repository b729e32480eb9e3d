#include "link/json_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/random.h>

#include <cerrno>

#include "link/errors.hpp"

namespace zyl::link {
namespace {

// Decodes one UTF-8 sequence at bytes[i]; returns the code point and its
// length, or nothing for an invalid, overlong or surrogate sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return std::pair{char32_t(lead), std::size_t{1}};
  std::size_t length;
  char32_t code;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + length > bytes.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return std::pair{code, length};
}

void append_hex4(std::string& out, unsigned value) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xF];
}

// Printable ASCII that needs no escape.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // A run of plain ASCII (all of an uploaded chunk's text) goes over in one
    // piece; a character at a time made the encoding the upload's main cost.
    std::size_t run = i;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text, i, run - i);
      i = run;
      continue;
    }
    const auto decoded = decode_utf8(text, i);
    if (!decoded) throw std::invalid_argument("Text is not valid UTF-8");
    const auto [code, length] = *decoded;
    i += length;
    switch (code) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (code < 0x20 || code == 0x7F) {
      append_hex4(out, code);
    } else if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x10000) {
      append_hex4(out, code);
    } else {
      const char32_t v = code - 0x10000;
      append_hex4(out, 0xD800 + (v >> 10));
      append_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void append_value(std::string& out, const Json& value, std::string_view item_sep, std::string_view key_sep) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += item_sep;
        first = false;
        append_string(out, key);
        out += key_sep;
        append_value(out, member, item_sep, key_sep);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& member : value) {
        if (!first) out += item_sep;
        first = false;
        append_value(out, member, item_sep, key_sep);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    default:
      // Numbers, flags and null: the library already writes the shortest
      // text that reads back to the same value.
      out += value.dump();
      return;
  }
}

}  // namespace

std::string encode_json(const Json& value) {
  std::string out;
  append_value(out, value, ", ", ": ");
  return out;
}

std::string encode_json_compact(const Json& value) {
  std::string out;
  append_value(out, value, ",", ":");
  return out;
}

std::string encode_line(const Json& value) {
  std::string out = encode_json(value);
  out += '\n';
  return out;
}

namespace {

struct LineShape {
  std::size_t deepest = 0;
  std::size_t most_members = 0;
};

// Nesting depth and the largest member count of any object, in one pass
// outside strings (a colon outside a string separates an object's key from
// its value); stops early once either limit is passed.
LineShape line_shape(std::string_view text) {
  LineShape shape;
  // Members so far of each open object or array (arrays never count any).
  std::vector<std::size_t> open;
  open.reserve(16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      open.push_back(0);
      shape.deepest = std::max(shape.deepest, open.size());
      if (shape.deepest > MAX_JSON_DEPTH) break;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ':' && !open.empty()) {
      shape.most_members = std::max(shape.most_members, ++open.back());
      if (shape.most_members > MAX_JSON_MEMBERS) break;
    }
  }
  return shape;
}

}  // namespace

Json parse_message(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) throw LinkProtocolError("Empty line from server");
  const LineShape shape = line_shape(line);
  if (shape.deepest > MAX_JSON_DEPTH) {
    throw LinkProtocolError("JSON line is nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
  }
  if (shape.most_members > MAX_JSON_MEMBERS) {
    throw LinkProtocolError("JSON object has more than " + std::to_string(MAX_JSON_MEMBERS) + " members");
  }
  Json message;
  try {
    message = Json::parse(line.begin(), line.end());
  } catch (const Json::exception& error) {
    // Syntax errors, invalid UTF-8 and numbers out of range alike.
    throw LinkProtocolError(std::string("Malformed JSON line: ") + error.what());
  }
  if (!message.is_object()) throw LinkProtocolError("JSON line is not an object");
  return message;
}

std::string random_uuid_hex() {
  // Straight from the kernel's generator: a library's generator would first
  // seed itself, which costs the window's start-up more than the rest of the
  // link's set-up.
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Random number generator failed");
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const auto decoded = decode_utf8(bytes, i)) {
      out.append(bytes.substr(i, decoded->second));
      i += decoded->second;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return encode_json(value);
}

}  // namespace zyl::link
