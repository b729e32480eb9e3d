/*
 * Opens a file chooser and a yes/no box without blocking and hands the outcome to a callback once
 * the dialog finishes. Both functions return right after opening, and the dialogs delete
 * themselves on closing. The callback waits in a shared holder that is emptied before the call, so
 * it runs at most once.
 */
#include "gui/updates/update_dialogs.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <memory>

namespace zyl::gui {

void choose_update_file(QWidget* parent, const QString& title, const QStringList& filters,
                        std::function<void(std::optional<QString>)> chosen) {
  auto* dialog = new QFileDialog(parent, title);
  dialog->setObjectName("update_file_dialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilters(filters);
  dialog->setWindowModality(Qt::WindowModal);
  // The answer is given once, however the dialog ends.
  auto done = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(chosen));
  // The dialog is also the connection's context, so the connection ends with it and the captured
  // pointer is not used afterwards.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
    auto answer = std::move(*done);
    *done = nullptr;
    if (!answer) return;
    const QStringList files = dialog->selectedFiles();
    // Acceptance without a usable path is reported like a cancel, so the callback does not get an
    // empty path.
    if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
      answer(files.front());
    } else {
      answer(std::nullopt);
    }
  });
  dialog->open();
}

void ask_update_question(QWidget* parent, const QString& title, const QString& text,
                         std::function<void(bool)> answered) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box->setObjectName("update_confirmation");
  // The question names files and the unit's serial: shown as written.
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Pressing Enter without choosing answers No.
  box->setDefaultButton(QMessageBox::No);
  box->setWindowModality(Qt::WindowModal);
  auto done = std::make_shared<std::function<void(bool)>>(std::move(answered));
  QObject::connect(box, &QMessageBox::finished, box, [box, done](int) {
    auto answer = std::move(*done);
    *done = nullptr;
    // Reads the clicked button, not the result code: with none clicked, standardButton gives
    // NoButton, which counts as No.
    if (answer) answer(box->standardButton(box->clickedButton()) == QMessageBox::Yes);
  });
  box->open();
}

}  // namespace zyl::gui
