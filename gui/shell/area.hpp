#pragma once

#include <QFrame>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "gui/shell/frequency_limits.hpp"
#include "gui/shell/page.hpp"

namespace zyl::gui {

class NavigationBuilder;

// One part of the window: a page, the output bar, or state without a page.
// The window knows its areas only through this interface and loops over them
// for the window-wide steps; an area never reaches into another's widgets.
class Area {
 public:
  virtual ~Area() = default;

  // The page it builds, if any. The window builds the page shown first with
  // itself and the others right after its first frame (sooner when one is
  // shown before that, or on the first turn of the event loop of a window
  // that is not shown); until then the area's widgets do not exist, and a
  // build takes the area's values as they are by then. After a later build
  // the window refreshes the areas and enables the controls again.
  virtual std::optional<Page> page() const { return std::nullopt; }
  virtual void build(QFrame* page) { (void)page; }
  // Redraw every control from the area's values and the confirmed state.
  virtual void refresh() {}
  // A device state the unit confirmed has been taken in (the confirmed
  // values are already updated).
  virtual void take_device_state(const DeviceState& state) { (void)state; }
  // The fault rule runs: end whatever follows the unit's activity.
  virtual void hardware_fault() {}
  // The fault rule found the link gone.
  virtual void link_lost() {}
  // The page controls as a whole are enabled or disabled.
  virtual void set_controls_enabled(bool enabled) { (void)enabled; }
  // A unit reported its frequency limits.
  virtual void frequency_limits_changed(const FrequencyLimits& limits) { (void)limits; }
  // A page is being shown (an open drop-down list closes).
  virtual void page_shown(Page page) { (void)page; }
  // Loads what only a shown page needs (its images, its style sheets). The
  // window calls it right after its first frame; an area whose page is shown
  // before that loads them from page_shown. It does its work once.
  virtual void load_page_assets() {}
  // Widgets the front panel can move to, in their navigation order.
  virtual std::vector<QWidget*> navigation_entries() const { return {}; }

  // Front panel. The page's navigation in its current form: the builder
  // comes with the page's usual plan and the page buttons and RF bound; the
  // area binds its labels (or uses another plan for another form).
  virtual void describe_navigation(NavigationBuilder& nav) const { (void)nav; }
  // "Man Trigger": a bus trigger in the current trigger mode.
  virtual bool bus_trigger_available() const { return false; }
  virtual void send_bus_trigger() {}
  // Closes an open touch drop-down.
  virtual void close_dropdowns() {}
  // A dialog of the area that takes the front-panel keys is open (list editor).
  virtual bool front_panel_modal_open() const { return false; }
};

}  // namespace zyl::gui
