/*
 * Collects what each label stands for and, on build(), lets bind_plan() look up every slot of the
 * plan, so labels may be bound in any order and before the plan is replaced.
 */
#include "gui/frontpanel/navigation_builder.hpp"

#include <QAbstractButton>

namespace zyl::gui {

void NavigationBuilder::bind(const std::string& label, QWidget* widget, std::function<void()> action) {
  if (!action) {
    // The widget may be destroyed before the action runs; the QPointer is then null and the press
    // does nothing, as it does for a widget that is no button.
    QPointer<QWidget> target = widget;
    action = [target] {
      if (auto* button = qobject_cast<QAbstractButton*>(target.data())) button->click();
    };
  }
  bindings_[label] = {widget, std::move(action), nullptr, nullptr};
}

void NavigationBuilder::bind_list(const std::string& label, QWidget* widget, std::shared_ptr<NavList> list) {
  bindings_[label] = {widget, {}, std::move(list), nullptr};
}

void NavigationBuilder::bind_dropdown(const std::string& label, QWidget* widget,
                                      std::shared_ptr<NavDropdown> dropdown) {
  // bind() replaces the whole binding, so the drop-down must be added after it.
  bind(label, widget);
  bindings_[label].dropdown = std::move(dropdown);
}

PageNavigation NavigationBuilder::build() const {
  return bind_plan(plan_, [this](const NavSlot& slot) -> std::optional<NavEntry> {
    auto it = bindings_.find(slot.label);
    if (it == bindings_.end() || !it->second.widget || !it->second.widget->isEnabled()) return std::nullopt;
    NavEntry entry;
    entry.control = static_cast<QWidget*>(it->second.widget.data());
    entry.action = it->second.action;
    entry.list = it->second.list;
    entry.dropdown = it->second.dropdown;
    return entry;
  });
}

}  // namespace zyl::gui
