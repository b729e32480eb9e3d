#pragma once

#include <optional>
#include <string>

namespace zyl::gui {

// Source label of a reference mode text (trimmed, upper-cased first).
std::string reference_label_from_mode(const std::optional<std::string>& mode);
// Source label of a confirmed state's reference mode and status.
std::string reference_label_from_state(const std::optional<std::string>& mode,
                                       const std::optional<std::string>& status);
// Whether a state's reference may be shown as usable: EXT only with EXTLOCK,
// OFF never, AUTO with EXTLOCK or INTLOCK, every other mode always.
bool reference_state_is_display_safe(const std::optional<std::string>& mode,
                                     const std::optional<std::string>& status);

// What the reference page shows for a status code.
struct ReferenceStatusDisplay {
  std::string text;    // "External Lock", "Error: Direct100. Reconnect ZYL.", ...
  std::string glyph;   // check mark, cross or "?"
  bool locked = false; // the green symbol and the locked image
};
ReferenceStatusDisplay reference_status_display(const std::string& status_code);

}  // namespace zyl::gui
