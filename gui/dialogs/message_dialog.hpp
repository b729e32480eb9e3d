#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "gui/shell/panel_key.hpp"

namespace zyl::gui {

class Dialogs;
class FlatButton;

// The program's modal message box: title, wrapped message and one OK button.
class MessageDialog : public QDialog {
  Q_OBJECT
 public:
  MessageDialog(Dialogs& dialogs, const QString& title, const QString& message,
                std::function<void()> on_close);

  QString title() const { return title_; }
  QString message() const { return message_; }
  FlatButton* ok_button() const { return ok_button_; }

  // Front-panel keys: Esc, Back, Enter and Knob Push close; every key is
  // consumed while the box exists.
  bool handle_physical_key(PanelKey key);
  void close_box();
  bool is_closed() const { return closed_; }
  // The front panel's frame goes on the OK button.
  void frame_ok_button();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  Dialogs& dialogs_;
  QString title_;
  QString message_;
  std::function<void()> on_close_;
  FlatButton* ok_button_ = nullptr;
  bool closed_ = false;
};

}  // namespace zyl::gui
