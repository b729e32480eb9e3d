// Laptop launcher: the window of a laptop that reaches the chassis over its
// direct LAN link or over USB. A failed start is shown in an error box.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/laptop_window_options.hpp"
#include "app/windows_app_id.hpp"
#include "gui/shell/error_report.hpp"
#include "gui/window/main_window.hpp"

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
  zyl::app::set_windows_app_id();
  try {
    zyl::gui::RFSignalGenerator window(zyl::app::laptop_window_options());
    window.show();
    return app.exec();
  } catch (...) {
    // The readable error type and every cause, so a report from a laptop
    // says what failed and why.
    const auto error = std::current_exception();
    std::string report = zyl::gui::error_report(error);
    if (const std::string trace = zyl::gui::error_call_trace(error); !trace.empty()) report += "\n\nCall trace:\n" + trace;
    QMessageBox::critical(nullptr, "Maroth Series GUI Error",
                          QString("Maroth Series GUI could not start.\n\n") + QString::fromStdString(report));
    return 1;
  }
}
