/*
 * Decides whether a client's update may be stored: the first broken rule throws, and a plain
 * return means accepted. Sections are sorted into server, client and unknown; a client section's
 * members are looked up in link::SHARED_MEMBERS, and the kind found there picks the test for the
 * value. Two UTF-8 helpers count characters and shorten text without splitting one.
 */
#include "server/shared_state_rules.hpp"

#include <cmath>
#include <stdexcept>
#include <string_view>

#include "instrument/constants.hpp"
#include "link/error_kind.hpp"
#include "link/shared_sections.hpp"

namespace zyl::server {

using link::Json;

namespace {

using link::SharedMember;
using Kind = link::SharedMemberKind;

// SharedGuiState::update() skips the same three names. A name added only here would let clients
// store unchecked members in that section.
bool server_section(std::string_view section) {
  return section == "device" || section == "firmware" || section == "software_update";
}

bool client_section(std::string_view section) { return section == "sweep" || section == "cw" || section == "ui"; }

const SharedMember* rule_for(std::string_view section, std::string_view member) {
  for (const auto& rule : link::SHARED_MEMBERS) {
    if (rule.section == section && rule.member == member) return &rule;
  }
  return nullptr;
}

// The type test must come first, as get<double>() throws on a text or a list.
bool finite_number(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

void check_member(const SharedMember& rule, const Json& value) {
  // Throws every time, so the code after a refused test can rely on the type it tested.
  const auto refuse = [&](const std::string& why) {
    throw link::BadRequestError("Shared state member '" + std::string(rule.section) + "." + std::string(rule.member) + "' " + why);
  };
  switch (rule.kind) {
    case Kind::number:
      if (!finite_number(value)) refuse("must be a number");
      break;
    case Kind::flag:
      if (!value.is_boolean()) refuse("must be true or false");
      break;
    case Kind::text:
      if (!value.is_string()) refuse("must be a text");
      if (character_count(value.get<std::string>()) > MAX_SHARED_TEXT_CHARACTERS) {
        refuse("is longer than " + std::to_string(MAX_SHARED_TEXT_CHARACTERS) + " characters");
      }
      break;
    case Kind::number_list:
      if (!value.is_array()) refuse("must be a list of numbers");
      if (value.size() > static_cast<std::size_t>(instrument::MAX_LIST_POINTS)) {
        refuse("has more than " + std::to_string(instrument::MAX_LIST_POINTS) + " points");
      }
      for (const auto& point : value) {
        if (!finite_number(point)) refuse("must be a list of numbers");
      }
      break;
  }
}

}  // namespace

void check_shared_updates(const Json& updates) {
  if (!updates.is_object()) throw link::BadRequestError("'updates' must be a map of sections");
  for (const auto& [section, members] : updates.items()) {
    if (!members.is_object()) throw link::BadRequestError("Shared state section '" + section + "' must be a map");
    // Members here go unchecked because update() ignores them; a client may send them back without
    // being refused.
    if (server_section(section)) continue;
    if (!client_section(section)) throw link::BadRequestError("Unknown shared state section '" + section + "'");
    for (const auto& [member, value] : members.items()) {
      const SharedMember* rule = rule_for(section, member);
      if (!rule) throw link::BadRequestError("Unknown shared state member '" + section + "." + member + "'");
      check_member(*rule, value);
    }
  }
}

std::size_t character_count(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: "aé" is 61 C3 A9, three
    // bytes but 2 characters.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string truncate_utf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte cut off; while it continues a character, the cut moves back. "aé"
  // limited to 2 bytes goes from A9 back to C3 and returns "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace zyl::server
