// Laptop launcher: the window of a laptop that reaches the chassis over its
// direct LAN link or over USB. A failed start is shown in an error box.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/laptop_window_options.hpp"
#include "gui/shell/error_report.hpp"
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
  // Read before the application object exists, so --help and a bad option
  // answer on a machine without a display and open no window.
  CLI::App cli{"The ZYL-9220T laptop window (\"Maroth Series GUI\"): finds the units on the direct LAN link, "
               "USB-B and the network, and drives the one chosen from its DEVICE page.",
               "zyl-laptop"};
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  QApplication app(argc, argv);
  set_windows_app_id();
  try {
    zyl::gui::RFSignalGenerator window(zyl::app::laptop_window_options());
    window.show();
    return app.exec();
  } catch (...) {
    // The readable error type and every cause, so a report from a laptop
    // says what failed and why.
    QMessageBox::critical(nullptr, "Maroth Series GUI Error",
                          QString("Maroth Series GUI could not start.\n\n") +
                              QString::fromStdString(zyl::gui::error_report(std::current_exception())));
    return 1;
  }
}
