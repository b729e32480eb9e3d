/*
 * Translates error kinds to and from their wire words by scanning one shared table, so both
 * directions agree.
 */
#include "link/error_kind.hpp"

#include "link/json_line.hpp"

namespace zyl::link {

std::string_view wire_word(ErrorKind kind) {
  for (const auto& entry : ERROR_KIND_WORDS) {
    if (entry.kind == kind) return entry.word;
  }
  // Every enumerator has a table row, so only a value cast from outside the enum gets here.
  return "internal";
}

std::optional<ErrorKind> error_kind_from_word(std::string_view word) {
  for (const auto& entry : ERROR_KIND_WORDS) {
    if (entry.word == word) return entry.kind;
  }
  return std::nullopt;
}

std::optional<ErrorKind> reply_error_kind(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto found = reply.find(ERROR_KIND_MEMBER);
  // The type is tested first because get_ref throws on a value that is not a string.
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return error_kind_from_word(found->get_ref<const std::string&>());
}

}  // namespace zyl::link
