// The sweep page as the front panel walks it.
#include <QDialog>

#include "gui/frontpanel/list_widget_nav.hpp"
#include "gui/frontpanel/navigation_builder.hpp"
#include "gui/frontpanel/page_plans.hpp"
#include "gui/frontpanel/touch_dropdown_nav.hpp"
#include "gui/shell/window_context.hpp"
#include "gui/sweep/sweep_area.hpp"
#include "gui/sweep/sweep_dialogs.hpp"
#include "gui/widgets/touch_dropdown.hpp"

namespace zyl::gui {

// Names the page's controls for the front panel. Nothing is bound before build() has made
// sweep_button, which is made last, so its presence means the other widgets exist too. While the
// lock is on, only the sweep button and Trigger are bound; otherwise both modes' controls are
// bound and the plan depends on the mode.
void SweepArea::describe_navigation(NavigationBuilder& nav) const {
  if (!sweep_button) return;
  // Describing changes nothing; the actions it hands out act on the page.
  auto* self = const_cast<SweepArea*>(this);
  nav.bind("Sweep on/off", sweep_button);
  if (window_.sweep_controls_locked()) {
    // The window chose the locked form: Enter on Trigger sends a bus trigger.
    nav.bind("Trigger", trigger_menu, [self] {
      // Asked when the action runs, not when it is bound, because a bus trigger can become
      // unavailable in between.
      if (self->bus_trigger_available()) self->send_bus_trigger();
    });
    return;
  }

  bool list_mode = sweep_mode.get() == "List";
  nav.use_plan(sweep_page_plan(list_mode));
  nav.bind("Frequency", sweep_mode_buttons.at("Frequency"));
  nav.bind("List", sweep_mode_buttons.at("List"));
  for (const char* name : {"Start", "Stop", "Step"}) nav.bind(name, sweep_frequency_buttons.at(name));

  if (!list_nav_) {
    // Made once and kept, so later descriptions hand out the same navigator. The row count is a
    // callback and so follows the list as it grows or shrinks.
    list_nav_ = std::make_shared<ListWidgetNav>(
        sweep_listbox, [self] { return static_cast<int>(self->sweep_list_values().size()); },
        [self] { self->add_sweep_frequency(); }, [self](int row) { self->open_sweep_frequency_editor(row); });
  }
  nav.bind_list("Sweep list", sweep_listbox, list_nav_);
  nav.bind("Load list", load_list_button);
  nav.bind("Save list", save_list_button);
  nav.bind("Send list", send_list_button);
  nav.bind("Clear", clear_list_button);

  if (!trigger_nav_) {
    trigger_nav_ = std::make_shared<TouchDropdownNav>(*dropdown_, trigger_menu, [self](QWidget* target) {
      self->window_.panel_focus().frame(target);
    });
  }
  nav.bind_dropdown("Trigger", trigger_menu, trigger_nav_);
  nav.bind("Infinite dwell", infinite_dwell_button);
  nav.bind("Full list", full_list_button);
  nav.bind("Dwell", dwell_button);
  nav.bind("Repetitions", repetition_menu);
  nav.bind("RF status at end", sweep_off_button);
  nav.bind("Set CW", sweep_cw_button);
}

void SweepArea::close_dropdowns() { dropdown_->close(); }

bool SweepArea::front_panel_modal_open() const {
  // One existing dialog of the three is enough to count as modal.
  return list_editor() != nullptr || save_dialog() != nullptr || load_dialog() != nullptr;
}

}  // namespace zyl::gui
