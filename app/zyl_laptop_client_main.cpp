// Laptop launcher: the window of a laptop that reaches the chassis over its
// direct LAN link or over USB. A failed start is shown in an error box.
#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/laptop_window_options.hpp"
#include "app/windows_app_id.hpp"
#include "gui/shell/error_report.hpp"
#include "gui/window/main_window.hpp"

int main(int argc, char** argv) {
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
