#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zyl::link {

// Messages keep their members in the order they were built.
using Json = nlohmann::ordered_json;

// Largest line either side accepts. The biggest message the protocol carries
// is an upload chunk: 24576 bytes in Base64 (32768 characters) plus an
// envelope of a few hundred bytes; replies stay far below that because the
// shared GUI state is bounded (MAX_SHARED_STATE_BYTES on the server). Twice
// the chunk leaves room without letting a peer make either side hold and
// parse megabytes.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// Deepest nesting of arrays and objects a message may have. Real messages
// stay within a handful of levels; the limit keeps recursive copies and
// encodings of a hostile message off the end of the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Most members one object of a message may have. The largest real object (a
// device state) has about thirty. Objects keep their members in insertion
// order, and each insertion looks for the key first, so a line of thousands
// of members would cost time quadratic in its length; refusing such an
// object before it is built keeps the cost of every line linear.
inline constexpr std::size_t MAX_JSON_MEMBERS = 64;

// Most arrays and objects one message may hold in all. Real messages hold
// about ten (the server's hello, a get_state reply, the shared state with a
// full sweep list). The JSON library allocates each one it builds, and a line
// packed with small arrays (tens of thousands of them in 64 KiB) made the
// server spend several times the CPU of an ordinary line of the same size;
// such a line is refused before anything is built.
inline constexpr std::size_t MAX_JSON_CONTAINERS = 1024;

// The text of one message: ", " and ": " separators, every character outside
// ASCII as a \u escape (surrogate pairs above U+FFFF), so the text is pure
// ASCII. Throws std::invalid_argument for strings that are not valid UTF-8.
std::string encode_json(const Json& value);

// The same without blanks after separators (the USB bridge's compact form).
std::string encode_json_compact(const Json& value);

// encode_json followed by the line feed that ends a message on the wire.
std::string encode_line(const Json& value);

// Parses one line (without its line feed) that must hold exactly one JSON
// object in valid UTF-8, nested at most MAX_JSON_DEPTH deep, with at most
// MAX_JSON_MEMBERS members in any object and at most MAX_JSON_CONTAINERS
// arrays and objects in all. Throws
// LinkProtocolError (a std::runtime_error) with a short description
// otherwise (an empty line included); no error of the JSON library leaks.
Json parse_message(std::string_view line);

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string random_uuid_hex();

// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// Text of a member as Python's str() would give it for ids and simple values:
// strings as they are, everything else as its JSON text.
std::string value_text(const Json& value);

}  // namespace zyl::link
