#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "gui/frontpanel/navigation_model.hpp"
#include "gui/frontpanel/page_plans.hpp"

namespace zyl::gui {

// Binds the labels of a page's plan to its controls. The window starts it
// with the page's plan and the page buttons and RF bound; the page's area may
// replace the plan (another form) and binds its own labels. A label bound to
// nothing, or to a disabled control, drops out of the sequence.
class NavigationBuilder {
 public:
  explicit NavigationBuilder(PagePlan plan) : plan_(std::move(plan)) {}

  void use_plan(PagePlan plan) { plan_ = std::move(plan); }
  const PagePlan& plan() const { return plan_; }

  // Enter presses the control as a touch would, unless an action is given.
  void bind(const std::string& label, QWidget* widget, std::function<void()> action = {});
  void bind_list(const std::string& label, QWidget* widget, std::shared_ptr<NavList> list);
  void bind_dropdown(const std::string& label, QWidget* widget, std::shared_ptr<NavDropdown> dropdown);

  PageNavigation build() const;

 private:
  struct Binding {
    QPointer<QWidget> widget;
    std::function<void()> action;
    std::shared_ptr<NavList> list;
    std::shared_ptr<NavDropdown> dropdown;
  };
  PagePlan plan_;
  std::map<std::string, Binding> bindings_;
};

}  // namespace zyl::gui
