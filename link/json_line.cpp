#include "link/json_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "link/errors.hpp"
#include "link/system_random.hpp"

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

// Strings at least this long that hold only printable ASCII (an upload
// chunk's Base64 text) are taken out of a line before the JSON library reads
// it and put back as its values are built. The library reads a string a
// character at a time, which made reading chunks the main cost of an upload;
// such a string's text needs no decoding, and an empty string stands in its
// place without changing whether the line is valid JSON.
constexpr std::size_t LIFTED_STRING_BYTES = 512;

// A string value taken out: its place among the line's string values and its
// text (between the quotes) as offsets into the line.
struct LiftedString {
  std::size_t ordinal;
  std::size_t begin;
  std::size_t end;
};

struct LineShape {
  std::size_t deepest = 0;
  std::size_t most_members = 0;
  std::size_t containers = 0;
  std::vector<LiftedString> lifted;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Nesting depth, the largest member count of any object, the number of
// arrays and objects and the strings to lift, in one pass (a colon outside a
// string separates an object's key from its value, and a string followed by
// one is a key); stops early once any limit is passed.
LineShape line_shape(std::string_view text) {
  LineShape shape;
  // Members so far of each open object or array (arrays never count any).
  std::vector<std::size_t> open;
  open.reserve(16);
  std::size_t string_values = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t begin = i + 1;
      bool plain = true;
      std::size_t end = begin;
      for (; end < text.size(); ++end) {
        const char d = text[end];
        if (d == '"') break;
        if (d == '\\') {
          plain = false;
          ++end;
        } else if (!plain_ascii(static_cast<unsigned char>(d))) {
          plain = false;
        }
      }
      if (end >= text.size()) break;  // not closed: the library reports it
      i = end;
      std::size_t next = end + 1;
      while (next < text.size() && json_space(text[next])) ++next;
      if (next < text.size() && text[next] == ':') continue;  // a key
      if (plain && end - begin >= LIFTED_STRING_BYTES) shape.lifted.push_back({string_values, begin, end});
      ++string_values;
    } else if (c == '[' || c == '{') {
      open.push_back(0);
      shape.deepest = std::max(shape.deepest, open.size());
      if (shape.deepest > MAX_JSON_DEPTH || ++shape.containers > MAX_JSON_CONTAINERS) break;
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ':' && !open.empty()) {
      shape.most_members = std::max(shape.most_members, ++open.back());
      if (shape.most_members > MAX_JSON_MEMBERS) break;
    }
  }
  return shape;
}

// Parses the line with its lifted strings left empty and puts their text
// back into the values as the parser builds them, in the line's order.
Json parse_lifted(std::string_view line, const std::vector<LiftedString>& lifted) {
  std::string reduced;
  reduced.reserve(line.size());
  std::size_t from = 0;
  for (const auto& string : lifted) {
    reduced.append(line.substr(from, string.begin - from));
    from = string.end;
  }
  reduced.append(line.substr(from));
  std::size_t ordinal = 0;
  std::size_t next = 0;
  const auto put_back = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::value && parsed.is_string()) {
      if (next < lifted.size() && lifted[next].ordinal == ordinal) {
        parsed = std::string(line.substr(lifted[next].begin, lifted[next].end - lifted[next].begin));
        ++next;
      }
      ++ordinal;
    }
    return true;
  };
  return Json::parse(reduced.begin(), reduced.end(), put_back);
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
  if (shape.containers > MAX_JSON_CONTAINERS) {
    throw LinkProtocolError("JSON line holds more than " + std::to_string(MAX_JSON_CONTAINERS) + " arrays and objects");
  }
  Json message;
  try {
    message = shape.lifted.empty() ? Json::parse(line.begin(), line.end()) : parse_lifted(line, shape.lifted);
  } catch (const Json::exception& error) {
    // Syntax errors, invalid UTF-8 and numbers out of range alike.
    throw LinkProtocolError(std::string("Malformed JSON line: ") + error.what());
  }
  if (!message.is_object()) throw LinkProtocolError("JSON line is not an object");
  return message;
}

std::string random_uuid_hex() {
  // Straight from the system's generator: a library's generator would first
  // seed itself, which costs the window's start-up more than the rest of the
  // link's set-up.
  std::array<unsigned char, 16> bytes{};
  system_random_bytes(bytes.data(), bytes.size());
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
