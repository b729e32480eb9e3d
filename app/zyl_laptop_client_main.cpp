// Laptop launcher: the window of a laptop that reaches the chassis over its
// direct LAN link or over USB. A failed start is shown in an error box.
#include <QApplication>
#include <QMessageBox>
#include <exception>
#include <typeinfo>

#include "app/laptop_window_options.hpp"
#include "gui/window/main_window.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shobjidl.h>
#endif

namespace {

void set_windows_app_id() {
#ifdef _WIN32
  // Groups the window under its own taskbar entry; a failure is harmless.
  SetCurrentProcessExplicitAppUserModelID(L"Oltrana.MarothSeriesGUI");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  set_windows_app_id();
  try {
    zyl::gui::RFSignalGenerator window(zyl::app::laptop_window_options());
    window.show();
    return app.exec();
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, "Maroth Series GUI Error",
                          QString("Maroth Series GUI could not start.\n\n%1: %2")
                              .arg(typeid(e).name(), QString::fromUtf8(e.what())));
    return 1;
  }
}
