#pragma once

// The front-panel order and arrow tables of each page, as data. A page binds
// each label to its control; labels whose control is absent or disabled drop
// out of the sequence.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/frontpanel/navigation_model.hpp"

namespace zyl::gui {

struct NavSlot {
  std::string label;
  int row = 0;
  double column = 0.0;
  NavKind kind = NavKind::button;
};

struct PagePlan {
  std::vector<NavSlot> order;
  std::vector<NavTable> tables;
  std::string sideways_blocked_label = "RF";
  std::vector<std::string> list_add_row_after;
  ListExits list_exits;
};

// The five page buttons of the navigation bar, in bar order.
const std::vector<std::string>& page_button_labels();

PagePlan cw_page_plan(bool phase_enabled);
// The unit's own DEVICE page has the IP configuration; the laptop's has not.
PagePlan device_page_plan(bool ip_configuration);
PagePlan reference_page_plan();
PagePlan about_page_plan();
PagePlan sweep_page_plan(bool list_mode);
// The sweep page while a sweep runs or is changing.
PagePlan sweep_locked_page_plan(bool bus_trigger_available);

// Builds the page's navigation: `bind` makes the entry of a slot, or nothing
// when its control is absent or disabled (the slot's place is kept).
PageNavigation bind_plan(const PagePlan& plan, const std::function<std::optional<NavEntry>(const NavSlot&)>& bind);

}  // namespace zyl::gui
