#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zyl::update {

using Json = nlohmann::ordered_json;

// ASCII white space as the file formats here understand it: blank, tab, the
// line breaks and the four ASCII information separators.
bool is_ascii_space(char c);
std::string_view strip_ascii(std::string_view text);

// Strips ASCII and Unicode white space from both ends of UTF-8 text.
std::string_view strip_unicode(std::string_view utf8);

std::string to_lower_ascii(std::string_view text);
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);
bool contains_ignoring_case(std::string_view text, std::string_view part);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view utf8);

// A metadata value as text: strings as they stand, null as empty text, other
// values in their JSON spelling (booleans as True/False).
std::string json_text(const Json& value);

// A value read as an integer: integers as they stand, booleans as 0 or 1,
// real numbers truncated toward zero, text holding a decimal integer (blanks
// around it allowed). Anything else, or a value out of range, gives nothing.
std::optional<std::int64_t> json_integer(const Json& value);

// True for null, false, zero, and empty text, arrays and objects.
bool json_is_empty(const Json& value);

}  // namespace zyl::update
