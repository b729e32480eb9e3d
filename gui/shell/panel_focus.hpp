#pragma once

#include <string>

class QWidget;

namespace zyl::gui {

// What the dialogs may ask of the front panel's focus: whether a front-panel
// Enter is opening them (they then start with a focus of their own), the
// black frame for their own controls, and the way back to the page once they
// close. A window without a front panel answers with `no_panel_focus()`.
class PanelFocus {
 public:
  virtual ~PanelFocus() = default;
  // An Enter-triggered action runs (until the event loop is next idle).
  virtual bool activation_in_progress() const = 0;
  // Frames a dialog's control, taking the frame off the page (none: hides it).
  virtual void frame(QWidget* target) = 0;
  virtual QWidget* framed() const = 0;
  // A dialog that the page's control `label` opened has closed: the focus goes
  // back on that label once idle when the front panel opened it, else it goes.
  virtual void restore_after_modal(const std::string& label, bool opened_from_panel) = 0;
  // A dialog opened by touch: the page's focus goes.
  virtual void clear() = 0;
  // While the front panel walks the sweep list, selects that row again (the
  // list was redrawn under it).
  virtual void select_list_row_if_active(int row) = 0;
};

// The focus of a window without a front panel: nothing is ever framed.
PanelFocus& no_panel_focus();

}  // namespace zyl::gui
