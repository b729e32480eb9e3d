#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "gui/shell/frequency_limits.hpp"

namespace zyl::gui {

// An area whose settings every window of a unit shares ("sweep", "cw").
// The shared-state sync reads the section to publish it and hands in what
// another window published; the area says when the operator changed a
// member through WindowContext::shared_section_changed.
class SharedSection {
 public:
  virtual ~SharedSection() = default;

  // The section's name in the shared state.
  virtual std::string section_name() const = 0;
  // The section as this window holds it now: numbers as floating point,
  // flags as flags.
  virtual nlohmann::ordered_json current_section() const = 0;
  // Takes in another window's section: members clamped by the area's rules,
  // written only where they differ. Returns true when anything was written
  // (the caller redraws). Never publishes.
  virtual bool take_section(const nlohmann::ordered_json& section, const FrequencyLimits& limits) = 0;
};

}  // namespace zyl::gui
