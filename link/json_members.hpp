#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/json_line.hpp"

namespace zyl::link {

// Typed readers of one member of a JSON object. A member that is missing or
// null is absent; an object that is not a map has no members.

// --- members a peer must send right
// -------------------------------------------------

// A text member of a request: absent gives "". Any other type throws
// BadRequestError "'name' must be a text".
std::string text_member(const Json& object, std::string_view name);

// The same, but absent throws BadRequestError "Missing 'name'".
std::string required_text_member(const Json& object, std::string_view name);

// --- members read leniently (records, replies, another window's sections)
// --------------- What is absent or of another type gives none.

std::optional<std::string> optional_text(const Json& object, std::string_view name);
// Only finite numbers: a value that cannot be shown or clamped is none.
std::optional<double> optional_number(const Json& object, std::string_view name);
std::optional<std::int64_t> optional_integer(const Json& object, std::string_view name);
std::optional<bool> optional_flag(const Json& object, std::string_view name);

// A member as a person reads it: a text as it stands, any other value as its
// JSON, absent as "".
std::string shown_text(const Json& object, std::string_view name);

}  // namespace zyl::link
