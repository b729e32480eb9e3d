/*
 * Turns reference mode and status texts into the source label, the verdict on whether the state
 * may be shown as usable, and the status line with its glyph. Inputs are normalized before they
 * are compared, so letter case does not matter and an absent text acts as an empty one. The
 * functions share no state, and label and verdict are worked out separately: OFF still gets a
 * label although its verdict is false.
 */
#include "gui/reference/reference_rules.hpp"

#include <algorithm>
#include <cctype>

#include "instrument/parsing.hpp"

namespace zyl::gui {

namespace {

// Compared stripped and upper-cased, an absent text as empty.
std::string normalized(const std::optional<std::string>& text) {
  return text ? instrument::upper(instrument::strip(*text)) : std::string();
}

// Each letter that starts the text or follows a non-letter upper-case, the
// others lower-case: DIRECT100 -> Direct100.
std::string title_case(const std::string& code) {
  std::string result = code;
  bool after_letter = false;
  for (auto& ch : result) {
    // The character functions are undefined for negative values, which a plain char can hold.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalpha(c)) {
      ch = static_cast<char>(after_letter ? std::tolower(c) : std::toupper(c));
      after_letter = true;
    } else {
      after_letter = false;
    }
  }
  return result;
}

const char* CHECK = "\u2714";
const char* CROSS = "\u2716";

}  // namespace

std::string reference_label_from_mode(const std::optional<std::string>& mode) {
  std::string m = normalized(mode);
  if (m == "EXT") return "External 10 MHz";
  if (m == "OFF") return "Unsupported 100 MHz";
  if (m == "FREE") return "Free Running";
  // Also reached by an absent mode and by AUTO, which needs the status to name its source.
  return "Internal Reference";
}

std::string reference_label_from_state(const std::optional<std::string>& mode,
                                       const std::optional<std::string>& status) {
  if (normalized(mode) == "AUTO") {
    // AUTO with UNLOCK or no status also reads as internal here; reference_state_is_display_safe
    // turns those pairs down.
    return normalized(status) == "EXTLOCK" ? "External 10 MHz" : "Internal Reference";
  }
  return reference_label_from_mode(mode);
}

bool reference_state_is_display_safe(const std::optional<std::string>& mode,
                                     const std::optional<std::string>& status) {
  std::string m = normalized(mode);
  std::string s = normalized(status);
  if (m == "EXT") return s == "EXTLOCK";
  if (m == "OFF") return false;
  if (m == "AUTO") return s == "EXTLOCK" || s == "INTLOCK";
  return true;
}

ReferenceStatusDisplay reference_status_display(const std::string& status_code) {
  std::string code = normalized(status_code);
  if (code == "EXTLOCK") return {"External Lock", CHECK, true};
  if (code == "INTLOCK") return {"Internal Lock", CHECK, true};
  if (code == "FREE") return {"Free Running", CHECK, true};
  if (code == "UNLOCK") return {"Error: Unlocked. Reconnect ZYL.", CROSS, false};
  if (code.empty()) return {"Error: Unknown. Reconnect ZYL.", "?", false};
  // An unlisted code stays visible: " direct100" becomes DIRECT100, then Direct100.
  return {"Error: " + title_case(code) + ". Reconnect ZYL.", "?", false};
}

}  // namespace zyl::gui
