/*
 * Turns a failure into zylctl's exit status and words the help on those statuses, both from
 * KIND_STATUSES, so a new row there reaches both.
 */
#include "tools/zylctl/exit_status.hpp"

#include "link/errors.hpp"

namespace zyl::tools {

int exit_status_of(const std::exception& error) {
  const auto* rejection = dynamic_cast<const link::LinkRejectionError*>(&error);
  // The cast gives null for other exception types, so it is tested before kind() is called.
  if (!rejection || !rejection->kind()) return GENERAL_FAILURE;
  for (const auto& entry : KIND_STATUSES) {
    if (entry.kind == *rejection->kind()) return entry.status;
  }
  return GENERAL_FAILURE;
}

std::string exit_status_help() {
  std::string text =
      "Exit status: 0 when done, 1 when it failed. With --status-by-kind a refusal of the server exits with "
      "the status of its kind:";
  for (const auto& entry : KIND_STATUSES) {
    text += " " + std::to_string(entry.status) + " " + std::string(link::wire_word(entry.kind)) + ",";
  }
  // Replaces the comma after the last row, which relies on the table having one.
  text.back() = ';';
  text += " any other failure 1. A command line zylctl cannot read exits with 100 or more.";
  return text;
}

}  // namespace zyl::tools
