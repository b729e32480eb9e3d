#pragma once

#include <QFont>
#include <QLabel>
#include <QString>
#include <string>

#include "gui/shell/style.hpp"
#include "gui/shell/observable.hpp"

// What the Device page's two layouts and its dialog share.
namespace zyl::gui::device_page_parts {

QLabel* make_label(QWidget* parent, const QString& text, const QFont& font);
// A label that follows an observable text.
QLabel* bound_label(QWidget* parent, const Observable<std::string>& text, const QFont& font);

// Connecting works while the unit installs software: it is how the window
// finds the unit again after its reboot.
ButtonSpec updates_pass();
ButtonSpec always_usable();
// "Refresh ZYL Connection" is the way back from any state.
ButtonSpec refresh_exemptions();

}  // namespace zyl::gui::device_page_parts
