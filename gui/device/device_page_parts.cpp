/*
 * Builds labels in the common text colour and the button specs that exempt a button from certain
 * locks, each spec starting from the defaults.
 */
#include "gui/device/device_page_parts.hpp"

#include <QPalette>
#include <QPointer>

#include "gui/shell/plain_label.hpp"
#include "gui/shell/style.hpp"

namespace zyl::gui::device_page_parts {

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font) {
  auto* label = new PlainLabel(text, parent);
  label->setFont(font);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, QColor(TEXT_COLOR));
  label->setPalette(pal);
  return label;
}

QLabel* bound_label(QWidget* parent, const Observable<std::string>& text, const QFont& font) {
  auto* label = make_label(parent, QString::fromStdString(text.get()), font);
  QPointer<QLabel> guard(label);
  // Nothing here unregisters the observer, so it may still be called after Qt has deleted the
  // label with its parent; the QPointer is null by then and the change is ignored.
  text.observe([guard](const std::string& value) {
    if (guard) guard->setText(QString::fromStdString(value));
  });
  return label;
}

ButtonSpec updates_pass() {
  ButtonSpec spec;
  spec.allowed_during_software_update = true;
  return spec;
}

ButtonSpec always_usable() {
  ButtonSpec spec;
  spec.always_enabled = true;
  return spec;
}

ButtonSpec refresh_exemptions() {
  ButtonSpec spec = updates_pass();
  spec.always_enabled = true;
  return spec;
}

}  // namespace zyl::gui::device_page_parts
