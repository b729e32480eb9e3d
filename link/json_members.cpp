/*
 * Reads single members of JSON objects, either strictly or leniently. Each reader looks its member
 * up through present(), directly or by way of typed() or text_member(), so null and missing are
 * treated alike. The strict readers throw BadRequestError on a wrong type, while the optional ones
 * return no value.
 */
#include "link/json_members.hpp"

#include <cmath>
#include <stdexcept>

#include "link/error_kind.hpp"

namespace zyl::link {

namespace {

// The member, or none when it is missing or null.
const Json* present(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  // Points into `object`, so it holds only while that object lives unchanged.
  return &*found;
}

// The member as a T when it is of the JSON type `is` asks for.
template <class T>
std::optional<T> typed(const Json& object, std::string_view name, bool (Json::*is)() const noexcept) {
  const Json* value = present(object, name);
  // The type test comes before get<T>(), which would convert between number types or throw on a
  // mismatch.
  if (!value || !(value->*is)()) return std::nullopt;
  return value->get<T>();
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

std::string text_member(const Json& object, std::string_view name) {
  const Json* value = present(object, name);
  if (!value) return {};
  if (!value->is_string()) throw BadRequestError(quoted(name) + " must be a text");
  return value->get<std::string>();
}

std::string required_text_member(const Json& object, std::string_view name) {
  // An empty text counts as present and passes; a wrong type is left for text_member to refuse.
  if (!present(object, name)) throw BadRequestError("Missing " + quoted(name));
  return text_member(object, name);
}

std::optional<std::string> optional_text(const Json& object, std::string_view name) {
  return typed<std::string>(object, name, &Json::is_string);
}

std::optional<double> optional_number(const Json& object, std::string_view name) {
  // is_number takes integers too, so 3 reads as 3.0.
  const auto number = typed<double>(object, name, &Json::is_number);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::optional<std::int64_t> optional_integer(const Json& object, std::string_view name) {
  // The test goes by stored type, not value: 3 is accepted, 3.0 gives none.
  return typed<std::int64_t>(object, name, &Json::is_number_integer);
}

std::optional<bool> optional_flag(const Json& object, std::string_view name) {
  return typed<bool>(object, name, &Json::is_boolean);
}

std::string shown_text(const Json& object, std::string_view name) {
  const Json* value = present(object, name);
  if (!value) return {};
  // dump() would put quotes round a text, so texts bypass it.
  return value->is_string() ? value->get<std::string>() : value->dump();
}

}  // namespace zyl::link
