#pragma once

#include <optional>
#include <string>

#include "gui/shell/area.hpp"
#include "gui/shell/observable.hpp"
#include "gui/shell/unit_records.hpp"

namespace zyl::gui {

class WindowContext;

// The unit's reference clock as the window shows it: the selected source and
// the lock status, taken from every confirmed state that carries a reference
// mode.
class ReferenceArea : public Area {
 public:
  explicit ReferenceArea(WindowContext& window) : window_(window) {}

  void take_device_state(const DeviceState& state) override;

  const std::optional<ReferenceInfo>& reference_info() const { return reference_info_; }

  Observable<std::string> clock_reference{"Auto Select"};
  Observable<std::string> reference_status_text{"Status: --"};
  Observable<std::string> reference_status_symbol{"--"};

 private:
  WindowContext& window_;
  std::optional<ReferenceInfo> reference_info_;
};

}  // namespace zyl::gui
