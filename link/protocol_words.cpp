/*
 * Answers what a request does to the unit, and which group an update phase is in, by looking wire
 * words up in the header's tables. A request of type "command" is judged by the command it names.
 */
#include "link/protocol_words.hpp"

namespace zyl::link {

// --- what a request does to the unit

bool command_changes_unit(std::string_view word) {
  const auto* row = row_of_word<CommandName>(word);
  return !row || row->changes_unit;
}

namespace {

// The `name` of a command request, when it is text.
std::optional<std::string_view> command_name_in(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  const auto name = request.find("name");
  if (name == request.end() || !name->is_string()) return std::nullopt;
  // The view points into the request's own string, so it must not outlive the request or a change
  // to its name.
  return std::string_view(name->get_ref<const std::string&>());
}

}  // namespace

bool request_changes_unit(std::string_view type, const Json& request) {
  const auto* row = row_of_word<RequestType>(type);
  if (!row) return false;
  if (row->member != RequestType::command) return row->changes_unit;
  const auto name = command_name_in(request);
  // With type "command", the name "get_device_info" gives false, while "set_power_dbm" or no name
  // gives true.
  return !name || command_changes_unit(*name);
}

bool request_acts_for_client(std::string_view type) {
  const auto* row = row_of_word<RequestType>(type);
  return row && row->acts_for_client;
}

bool request_retry_safe(const Json& request) {
  if (!request.is_object()) return false;
  const auto type = request.find("type");
  if (type == request.end() || !type->is_string()) return false;
  const auto* row = row_of_word<RequestType>(type->get_ref<const std::string&>());
  if (!row) return false;
  if (row->member != RequestType::command) return row->retry_safe;
  const auto name = command_name_in(request);
  const auto* command = name ? row_of_word<CommandName>(*name) : nullptr;
  // A missing or unknown name is not retried. This flag is not the reverse of changes_unit:
  // "read_sweep_activity" has both false.
  return command && command->retry_safe;
}

// --- update phases

SoftwarePhaseGroup software_phase_group_of(std::string_view word) {
  const auto* row = row_of_word<SoftwarePhase>(word);
  return row ? row->group : SoftwarePhaseGroup::other;
}

Json update_section(std::string_view phase, int progress, std::string_view message) {
  return Json{{"phase", phase}, {"progress", progress}, {"message", message}};
}

}  // namespace zyl::link
