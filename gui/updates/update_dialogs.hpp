#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

// The laptop's standard dialogs for updates, opened without blocking: the
// answer comes back through a callback on the event loop.
namespace zyl::gui {

// A file-open dialog ("update_file_dialog"); `chosen` gets the path, or no
// value when the operator closed it without a file.
void choose_update_file(QWidget* parent, const QString& title, const QStringList& filters,
                        std::function<void(std::optional<QString>)> chosen);

// A yes/no question box ("update_confirmation"); `answered` gets true for Yes.
void ask_update_question(QWidget* parent, const QString& title, const QString& text,
                         std::function<void(bool)> answered);

}  // namespace zyl::gui
