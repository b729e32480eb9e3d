/*
 * Makes a stacked widget report the size of its current page only, and adds pages without laying
 * them out early. The hints are read from the current page at each call, so a page change has to
 * announce them through updateGeometry().
 */
#include "gui/widgets/page_stack.hpp"

#include <QLayout>
#include <QMargins>

namespace zyl::gui {

PageStack::PageStack(QWidget* parent) : QStackedWidget(parent) {
  // The hints change with the page shown.
  connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
}

namespace {

QSize grown(QSize size, const QMargins& margins) {
  // Without a page or a valid hint, the margins alone remain.
  return size.isValid() ? size.grownBy(margins) : QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

}  // namespace

QSize PageStack::sizeHint() const {
  const QWidget* page = currentWidget();
  return grown(page ? page->sizeHint() : QSize(), contentsMargins());
}

QSize PageStack::minimumSizeHint() const {
  const QWidget* page = currentWidget();
  // A minimum set explicitly on the page counts too when it exceeds the page's hint.
  return grown(page ? page->minimumSizeHint().expandedTo(page->minimumSize()) : QSize(), contentsMargins());
}

int add_to_stack(QStackedWidget* stack, QWidget* widget) {
  QLayout* layout = widget->layout();
  // A layout the caller had already disabled is not held, so it is not switched on below.
  const bool hold = layout && layout->isEnabled() && !stack->window()->isVisible();
  if (hold) layout->setEnabled(false);
  const int index = stack->addWidget(widget);
  if (hold) layout->setEnabled(true);
  return index;
}

}  // namespace zyl::gui
