/*
 * Supplies a do-nothing focus object, one shared static instance without state, so callers can use
 * the interface without testing for a missing front panel.
 */
#include "gui/shell/panel_focus.hpp"

namespace zyl::gui {

namespace {

class NoPanelFocus : public PanelFocus {
 public:
  bool activation_in_progress() const override { return false; }
  void frame(QWidget*) override {}
  QWidget* framed() const override { return nullptr; }
  void restore_after_modal(const std::string&, bool) override {}
  void clear() override {}
  void select_list_row_if_active(int) override {}
};

}  // namespace

PanelFocus& no_panel_focus() {
  static NoPanelFocus none;
  return none;
}

}  // namespace zyl::gui
